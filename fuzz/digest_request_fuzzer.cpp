// libFuzzer target: the storage emulator's request parser
// (parseDigestRequest) against an independent reading of the request
// layout, and the server's execution of the same bytes (StorageServer::
// execute) over a small exported disk, whose reply must have the form's
// length or, for a refused request, the header and at most 2048 bytes.
//
// The first input byte chooses the server's misbehaviour (fail, short
// replies, a lying sector); the rest is the request as a node's write
// delivers it.
#include <scsi/sg.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "StorageEmu.h"

using namespace storageemu;

namespace {

int hostInt(const uint8_t* p)
{
    int v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// What the request means, read straight from the layout: true with the
// fields when it is a valid digest command.
bool expected(const uint8_t* d, size_t len, DigestRequest* out)
{
    if (len != 46 || hostInt(d) != 46) return false;
    const uint8_t* cdb = d + 36;
    if (cdb[0] != 0x3C || cdb[1] != 0x01 || cdb[9] != 0x00) return false;
    if (cdb[6] != 0x87 && cdb[6] != 0x00) return false;
    bool readAhead = cdb[6] == 0x87;
    if (hostInt(d + 4) != (readAhead ? 2084 : 52)) return false;
    DWORD window = static_cast<DWORD>(cdb[7]) * 256 + cdb[8];
    if (window == 0 || (readAhead && window % 128 != 0)) return false;
    out->form = readAhead ? Form::ReadAhead : Form::Single;
    out->blocks = readAhead ? 128 : 1;
    out->sectorsPerBlock = readAhead ? window / 128 : window;
    out->startSector = static_cast<DWORD>(cdb[2]) << 24 | static_cast<DWORD>(cdb[3]) << 16 |
                       static_cast<DWORD>(cdb[4]) << 8 | cdb[5];
    return true;
}

// Four servers, one per misbehaviour, each exporting the same 256 KiB disk
// (a memory file, so no path outside the process is touched).
std::vector<std::unique_ptr<StorageServer>> g_servers;
int g_diskFd = -1;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    g_diskFd = memfd_create("fuzz-disk", 0);
    if (g_diskFd < 0) std::abort();
    std::vector<BYTE> bytes(256 << 10);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<BYTE>(i * 2654435761u >> 13);
    if (write(g_diskFd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
    const std::string path = "/proc/self/fd/" + std::to_string(g_diskFd);
    for (int kind = 0; kind < 4; ++kind) {
        Options o;
        o.exports = {path};
        if (kind == 1) o.failEvery = 2;
        if (kind == 2) o.shortEvery = 2;
        if (kind == 3) o.lieSectors = {0, 128, 256};
        g_servers.emplace_back(new StorageServer(o));
        std::string error;
        if (!g_servers.back()->open(&error)) std::abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    StorageServer& server = *g_servers[data[0] % g_servers.size()];
    const uint8_t* req = data + 1;
    const size_t len = size - 1;

    DigestRequest got = parseDigestRequest(req, len);
    DigestRequest want{};
    bool valid = expected(req, len, &want);
    if (valid != (got.fault == RequestFault::None)) std::abort();
    if (valid && (got.form != want.form || got.blocks != want.blocks || got.sectorsPerBlock != want.sectorsPerBlock ||
                  got.startSector != want.startSector)) {
        std::abort();
    }
    if (len >= 36 && (got.replyLen != hostInt(req + 4) || got.packId != hostInt(req + 8))) std::abort();

    StorageServer::Session session;
    QWORD number = 0;
    std::vector<BYTE> reply = server.execute(server.exports()[0], req, len, &session, &number);
    if (reply.size() < kHeaderLength || reply.size() > kReadAheadReplyLength) std::abort();
    // A command that failed (refused by the driver, or CHECK CONDITION from
    // the device: a start past the end of the disk, say) sends the header
    // alone, and its header says so.
    sg_header h;
    std::memcpy(&h, reply.data(), sizeof h);
    const bool failed = h.result != 0 || h.target_status != 0;
    if (failed && reply.size() != kHeaderLength) std::abort();
    if (!valid && !failed) std::abort();
    if (valid && !failed) {
        size_t full = kHeaderLength + want.blocks * kDigestLength;
        // A short reply (every 2nd on that server) carries half the digests.
        if (reply.size() != full && reply.size() != kHeaderLength + want.blocks * kDigestLength / 2) std::abort();
    }
    return 0;
}
