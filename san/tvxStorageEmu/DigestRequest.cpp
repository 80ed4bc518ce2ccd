/*
 * Turns the bytes of one request into a DigestRequest or the first fault met, judging total
 * length, then pack_len, then the command block as parseDigestCdb decodes it, with the reply
 * length checked between that block's faults.
 */
#include "DigestRequest.h"

#include <scsi/sg.h>

#include <cstring>

namespace storageemu {

static_assert(sizeof(sg_header) == kHeaderLength, "the version-2 header is 36 bytes");

namespace {

int readInt(const BYTE* p)
{
    // Copied because the request bytes need not be aligned for an int; the value is in host byte
    // order.
    int v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

}  // namespace

DigestRequest parseDigestRequest(const BYTE* data, size_t len)
{
    DigestRequest r;
    r.fault = RequestFault::None;
    r.form = Form::ReadAhead;
    r.startSector = 0;
    r.sectorsPerBlock = 0;
    r.blocks = 0;
    r.packId = 0;
    r.replyLen = 0;
    // Read before any fault is judged, so a 40-byte request still reports its pack id and reply
    // length, while one under 36 bytes leaves both 0.
    if (len >= kHeaderLength) {
        r.replyLen = readInt(data + 4);
        r.packId = readInt(data + 8);
    }
    if (len != kRequestLength) {
        r.fault = RequestFault::Length;
        return r;
    }
    if (readInt(data) != static_cast<int>(kRequestLength)) {
        r.fault = RequestFault::PackLen;
        return r;
    }
    // The command block; the reply length is judged once its form is known,
    // before the fields that follow the form byte.
    const DigestCdb cdb = parseDigestCdb(data + kHeaderLength, kDigestCdbLength);
    switch (cdb.fault) {
    case CdbFault::Opcode: r.fault = RequestFault::Opcode; return r;
    case CdbFault::Mode: r.fault = RequestFault::Mode; return r;
    case CdbFault::FormByte: r.fault = RequestFault::FormByte; return r;
    // Window and Control faults pass on from here, because a wrong reply length takes precedence
    // over them.
    default: break;
    }
    r.form = cdb.form;
    r.blocks = cdb.blocks;
    size_t wanted = r.form == Form::ReadAhead ? kReadAheadReplyLength : kSingleReplyLength;
    if (r.replyLen != static_cast<int>(wanted)) {
        r.fault = RequestFault::ReplyLen;
        return r;
    }
    if (cdb.fault == CdbFault::Window) r.fault = RequestFault::Window;
    else if (cdb.fault == CdbFault::Control) r.fault = RequestFault::Control;
    if (r.fault != RequestFault::None) return r;
    r.sectorsPerBlock = cdb.sectorsPerBlock;
    r.startSector = cdb.startSector;
    return r;
}

}  // namespace storageemu
