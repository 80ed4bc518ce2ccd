// Linked into tvxSyncSvcEmu: the emulated SCSI generic layer that reaches
// tvxStorageEmu.
#include "SgDriverEmu.h"

SgDriver& defaultSgDriver()
{
    static EmuSgDriver driver;
    return driver;
}
