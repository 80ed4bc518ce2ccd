#ifndef TVX_SCSISENSE_H
#define TVX_SCSISENSE_H

// The SCSI vocabulary the storage server's transports share: status codes,
// the sense keys and additional sense codes the server reports, and the
// fixed-format sense data that carries them.

#include <cstddef>
#include <cstring>

#include "Types.h"

namespace storageemu {

const BYTE kStatusGood = 0x00;
const BYTE kStatusCheckCondition = 0x02;

// A sense key with its additional sense code and qualifier.
struct Sense {
    BYTE key, asc, ascq;
};
const Sense kNoSense{0x00, 0x00, 0x00};
const Sense kInvalidOpcode{0x05, 0x20, 0x00};    // ILLEGAL REQUEST, INVALID COMMAND OPERATION CODE
const Sense kInvalidField{0x05, 0x24, 0x00};     // ILLEGAL REQUEST, INVALID FIELD IN CDB
const Sense kLbaOutOfRange{0x05, 0x21, 0x00};    // ILLEGAL REQUEST, LOGICAL BLOCK ADDRESS OUT OF RANGE
const Sense kSavingNotSupported{0x05, 0x39, 0x00};  // ILLEGAL REQUEST, SAVING PARAMETERS NOT SUPPORTED
const Sense kUnrecoveredRead{0x03, 0x11, 0x00};  // MEDIUM ERROR, UNRECOVERED READ ERROR
const Sense kWriteError{0x03, 0x0C, 0x00};       // MEDIUM ERROR, WRITE ERROR
const Sense kPowerOnReset{0x06, 0x29, 0x00};     // UNIT ATTENTION, POWER ON, RESET, OR BUS DEVICE RESET OCCURRED
const Sense kInternalFailure{0x04, 0x44, 0x00};  // HARDWARE ERROR, INTERNAL TARGET FAILURE

// Length of fixed-format sense data with 10 additional bytes.
const size_t kFixedSenseLength = 18;

// Writes fixed-format sense data (response code 70h, no INFORMATION field)
// for `sense` into `out`, cut to `cap` bytes; the additional sense length
// counts only the bytes that fit (8 in a 16-byte buffer, 10 in a larger one).
inline void fixedSense(const Sense& sense, BYTE* out, size_t cap)
{
    BYTE s[kFixedSenseLength];
    std::memset(s, 0, sizeof s);
    s[0] = 0x70;
    s[2] = sense.key;
    const size_t len = cap < sizeof s ? cap : sizeof s;
    s[7] = static_cast<BYTE>(len > 8 ? len - 8 : 0);
    s[12] = sense.asc;
    s[13] = sense.ascq;
    std::memcpy(out, s, len);
}

}  // namespace storageemu

#endif
