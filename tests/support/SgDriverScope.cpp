/*
 * Pairs installing a SCSI generic layer with its removal, emptying the digest cache while that
 * layer is installed.
 */
#include "support/SgDriverScope.h"

#include "DigestQuery.h"
#include "SgDriver.h"

namespace tvxtest {

SgDriverScope::SgDriverScope(SgDriver* driver)
{
    setSgDriver(driver);
    DigestQuery::clearChecksumCache();
}

SgDriverScope::~SgDriverScope()
{
    DigestQuery::clearChecksumCache();
    setSgDriver(nullptr);
}

}  // namespace tvxtest
