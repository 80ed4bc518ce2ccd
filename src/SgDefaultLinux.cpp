// Linked into tvxSyncSvc (and the tests): the real SCSI generic driver.
#include "SgDriverLinux.h"

SgDriver& defaultSgDriver()
{
    static LinuxSgDriver driver;
    return driver;
}
