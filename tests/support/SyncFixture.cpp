/*
 * Prepares image pairs in the fixture's temporary directory and starts the emulated storage server
 * and the service over them. The start functions all end in startServers, which brings up the
 * emulator before the service. The free functions at the end follow a sync's progress through its
 * resume file.
 */
#include "support/SyncFixture.h"

#include <unistd.h>

#include <chrono>

#include "Checkpoint.h"
#include "support/Paths.h"

namespace tvxtest {

void SyncTest::SetUp()
{
    TVX_REQUIRE_PRIVATE_TMP();
    for (const char* b : {"tvxSyncCtlEmu", "tvxSyncSvcEmu", "tvxStorageEmu"}) {
        TVX_REQUIRE_PROGRAM(b);
    }
    removePath(kControlSocket);
}

void SyncTest::makePair(size_t bytes, const std::vector<size_t>& changedBlocks)
{
    source = dir.file("source.img");
    dest = dir.file("dest.img");
    sourceData = randomBytes(bytes, 7);
    writeFile(source, sourceData);
    std::string d = sourceData;
    // Block 2 is changed at byte 2 * 65536 + 100 = 131172, which must lie within the image.
    for (size_t b : changedBlocks) d[b * 65536 + 100] ^= 0x5A;
    writeFile(dest, d);
}

void SyncTest::makePair(const std::string& name, size_t bytes)
{
    // The seed comes from the name, so a pair has the same data on every run: "a" gives 31 + 97 =
    // 128.
    const std::string src = randomBytes(bytes, static_cast<unsigned>(name.size() * 31 + name[0]));
    std::string dst = src;
    // In 1 MiB this changes bytes 100, 458852 and 917604, in blocks 0, 7 and 14.
    for (size_t at = 100; at < dst.size(); at += 7 * 65536) dst[at] = static_cast<char>(dst[at] ^ 0x5A);
    writeFile(dir.file(name + ".src"), src);
    writeFile(dir.file(name + ".dst"), dst);
}

bool SyncTest::pairEqual(const std::string& name)
{
    return readFile(dir.file(name + ".src")) == readFile(dir.file(name + ".dst"));
}

void SyncTest::startServers(const std::vector<std::string>& exports, const std::vector<std::string>& emuOptions)
{
    emu.reset(new StorageEmu(exports, emuOptions, dir.path()));
    // A failed assertion returns from this function only, before the service is started.
    ASSERT_TRUE(emu->ok()) << readFile(dir.file("emu.err"));
    service.reset(new Service("tvxSyncSvcEmu"));
    ASSERT_TRUE(service->ok());
}

void SyncTest::startRig(const std::vector<std::string>& emuOptions) { startServers({source}, emuOptions); }

void SyncTest::startPairs(const std::vector<std::string>& names, const std::vector<std::string>& emuOptions)
{
    std::vector<std::string> exports;
    for (const std::string& n : names) exports.push_back(dir.file(n + ".src"));
    startServers(exports, emuOptions);
}

void SyncTest::startSlowRig()
{
    emu.reset();   // it holds the served file open
    // Emptied first because reset(new ...) would construct the new mount before destroying the old
    // one.
    slow.reset();  // a new one mounts at the same place
    slow.reset(new NbdFile(dir.path(), {"--filter=delay", "file", "file=" + source, "rdelay=4ms"}));
    ASSERT_TRUE(slow->ok());
    startServers({source, slow->path()});
}

long long resumePoint(const std::string& file, bool* complete)
{
    const ResumeFile f = readResumeFile(file);
    // On this path *complete is left as the caller set it.
    if (f.kind != ResumeFile::READ) return -1;
    if (complete) *complete = f.record.complete;
    return static_cast<long long>(f.record.done);
}

bool waitForPoint(const std::string& file, long long bytes)
{
    // As a file that cannot be read counts as -1, waiting for 0 bytes waits for a readable resume
    // file.
    return pollUntil([&] { return resumePoint(file) >= bytes; }, std::chrono::milliseconds(30000),
                     std::chrono::milliseconds(50));
}

}  // namespace tvxtest
