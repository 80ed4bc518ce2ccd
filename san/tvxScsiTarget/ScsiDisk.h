#ifndef TVX_SCSIDISK_H
#define TVX_SCSIDISK_H

// One SCSI command as a disk sees it, what the disk answers, and the disk
// itself: the interface the transport (TcmuRing) calls and the layers that
// implement it (ImageDisk serves an image; FaultDisk wraps any disk with the
// fault options).

#include <cstddef>

#include "ScsiSense.h"
#include "Types.h"

namespace scsitarget {

// A piece of the command's data buffer (data-out for a write, data-in for a
// read), in the transport's memory.
struct DataSegment {
    BYTE* base;
    size_t length;
};

struct ScsiCommand {
    const BYTE* cdb;
    size_t cdbLength;
    const DataSegment* segments;
    size_t segmentCount;
    size_t dataLength;  // the sum of the segments' lengths
};

// What the transport does with an answer.
enum class Hold {
    None,     // complete it now
    Delay,    // complete it after `delayMs`
    Forever,  // never complete it (until the target shuts down)
};

struct ScsiResponse {
    BYTE status = storageemu::kStatusGood;
    BYTE sense[storageemu::kFixedSenseLength] = {};
    size_t senseLength = 0;
    // Bytes of data-in the device sent, when `dataInSent`: the transport
    // reports a short transfer when this is less than the command's data
    // length. Answers of commands that send no data leave both alone.
    size_t dataIn = 0;
    bool dataInSent = false;
    Hold hold = Hold::None;
    unsigned delayMs = 0;

    void checkCondition(const storageemu::Sense& s)
    {
        status = storageemu::kStatusCheckCondition;
        storageemu::fixedSense(s, sense, sizeof sense);
        senseLength = sizeof sense;
        dataIn = 0;
        dataInSent = false;
    }
    void sent(size_t bytes)
    {
        dataIn = bytes;
        dataInSent = true;
    }
};

class ScsiDisk {
public:
    virtual ~ScsiDisk() = default;
    // Runs one command; the data-in, if any, is written into the command's
    // segments. Called on the disk's ring thread only.
    virtual void execute(const ScsiCommand& command, ScsiResponse* response) = 0;
};

// Copies between a linear buffer and a command's segments: at most `len`
// bytes, fewer when the segments end first; the bytes copied.
size_t copyToSegments(const ScsiCommand& command, const BYTE* data, size_t len);

}  // namespace scsitarget

#endif
