// Jobs against devices that really fail, as one table: nbdkit-served files
// with bad ranges, failing writes and failing flushes, a full filesystem, a
// read-only loop device, devices shorter than the range, missing or
// unexported devices, FIFOs, and a storage server that fails, lies, answers
// short, is slow, stalls or dies. For every case: the final state, the log
// lines (each expected line present, the cause lines among them, every other
// line one of the stages' plain exit lines), the destination's range checked
// byte for byte against the source, and the destination's own bytes outside
// the range unchanged.
//
// The range never starts at 0 on either side: the source range starts at
// 256 KiB, the destination range at 512 KiB, and it is 1 MiB long on
// devices of 2 MiB, so a block written at the wrong place, or past either
// end of the range, shows.
#include <fnmatch.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <csignal>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/Client.h"
#include "support/Devices.h"
#include "support/Harness.h"
#include "support/Launchers.h"

using namespace tvxtest;

namespace {

const size_t kKiB = 1024;
const size_t kMiB = 1024 * kKiB;
const size_t kDevice = 2 * kMiB;
const size_t kSrcOffset = 256 * kKiB;
const size_t kDestOffset = 512 * kKiB;
const size_t kLength = kMiB;

// How the destination's range must look afterwards.
enum class Range {
    Equal,       // the source's bytes
    Prefix,      // the source's first `prefix` bytes, then the old bytes
    PrefixUpTo,  // the source's bytes in whole blocks, at most `prefix` of them, then the old bytes: a
                 // failure of the remote read stage overtakes the blocks still waiting to be written
    SomePrefix,  // the source's bytes up to a failing block (which may be partly written), then the old bytes
    Unchanged,   // the old bytes
    Unreadable,  // no destination to read back (it does not exist, or is a FIFO)
};

// The devices and the storage server of one case, built by its setup.
struct Rig {
    TempDir dir;
    std::string source;                // the source image (kDevice bytes)
    std::string src, dest;             // the paths given to set
    std::string destImage;             // the file that holds the destination's bytes
    std::vector<std::string> exports;  // what the storage server exports (default: src)
    std::vector<std::string> emuOptions;
    std::string blockSize = "64k";
    bool compare = false;
    bool rangeEqual = false;  // the destination's range starts equal to the source's
    bool halfEqual = false;   // only the first half of it does
    // The second half of the destination's range holds the source's first
    // half: each block there equals the source block one window of 4 KiB
    // blocks earlier, so digests left over from that window would match it.
    bool secondHalfRepeatsFirst = false;
    std::function<void(StorageEmu&)> during;  // acts on the running job
    std::vector<std::shared_ptr<void>> keep;  // devices, torn down last first

    ~Rig()
    {
        while (!keep.empty()) keep.pop_back();
    }
    template <class T>
    T* hold(T* device)
    {
        keep.push_back(std::shared_ptr<T>(device));
        return device;
    }
    // The default destination: a 2 MiB image of its own bytes.
    void plainDest(size_t size = kDevice)
    {
        destImage = dir.file("dest.img");
        dest = destImage;
        writeFile(destImage, randomBytes(size, 2));
    }
};

enum Needs { kNothing = 0, kNbd = 1, kLoop = 2 };

struct FaultCase {
    const char* name;
    int needs;
    std::function<void(Rig&)> setup;
    const char* state;
    std::vector<std::string> log;  // fnmatch patterns, each matching a line of the log
    Range range;
    size_t prefix;
    std::vector<std::pair<std::string, std::string>> counters;  // status fields
    std::vector<std::pair<std::string, std::string>> report = {};  // fields of the reply to `report`
};

std::ostream& operator<<(std::ostream& os, const FaultCase& c) { return os << c.name; }

// The lines the stages log whenever they end on a control buffer.
bool plainExitLine(const std::string& line)
{
    return line == "Start sync!" || line == "Read Local Thread exit because of an non-data buffer!" ||
           line == "Read Remote Thread exit because of noo-data buffer!";
}

// An nbdkit sh-plugin device over `image`, failing reads (or writes) of
// [start, start+length).
std::string faultyNbd(Rig& r, const std::string& image, size_t start, size_t length, bool failWrites)
{
    writeFaultScript(r.dir.file("fault.sh"), image, start, length, failWrites);
    NbdFile* f = r.hold(new NbdFile(r.dir.path(), {"sh", r.dir.file("fault.sh")}));
    EXPECT_TRUE(f->ok());
    return f->path();
}

std::string loop(Rig& r, const std::string& image, bool readOnly)
{
    LoopDevice* d = r.hold(new LoopDevice(image, readOnly));
    EXPECT_TRUE(d->ok());
    return d->path();
}

// Storage-server misbehaviour: 4 KiB blocks, so one command's window of 128
// blocks covers 512 KiB and the range takes two commands; the first half of
// the range is already equal.
std::function<void(Rig&)> misbehaving(std::vector<std::string> options)
{
    return [options](Rig& r) {
        r.plainDest();
        r.emuOptions = options;
        r.blockSize = "4k";
        r.compare = true;
        r.halfEqual = true;
    };
}

// The log line of a failed digest command on the source, for any window.
std::string digestFailed(const std::string& cause)
{
    return "Digest command failed for */src.img, sectors * to *: " + cause + ".";
}

// The line a failure that goes on repeating gets once a second: optional,
// since a job finishes within the first second unless the machine is busy.
std::string digestStillFailing(const std::string& cause)
{
    return "?Digest command failed for */src.img, sectors * to *: " + cause +
           "; and * more digest commands failed the same way since the last line.";
}

// The count of a run's failed digest commands that were not written one by
// one, the first command answered after failures, and the bytes that got
// no digest.
const char kMoreFailed[] = "... and * more digest commands failed the same way for */src.img, the last for sectors * to *.";
const char kAnsweredAgain[] = "Digest commands for */src.img answer again from sector *, after * failed.";
std::string noDigest(const std::string& bytes)
{
    return "No digest came for " + bytes + " bytes of */src.img: they were copied without a comparison.";
}

// An image of 1 MiB of zeros followed by the source, and a loop device over
// it whose partition 1 holds the source's bytes: its path.
std::string sourcePartition(Rig& r)
{
    writeFile(r.dir.file("disk.img"), std::string(kMiB, '\0') + r.source);
    LoopDevice* d = r.hold(new LoopDevice(r.dir.file("disk.img")));
    EXPECT_TRUE(d->ok());
    std::string part = d->ok() ? d->addPartition(1, kMiB, kDevice) : "";
    EXPECT_NE(part, "") << "no partition on " << d->path();
    return part;
}

// A loop device with logical blocks of 4 KiB over the source's image.
std::string source4k(Rig& r)
{
    LoopDevice* d = r.hold(new LoopDevice(r.src, false, 4096));
    EXPECT_TRUE(d->ok());
    return d->path();
}

const char kPartitionRefused[] =
    "Job failed: source disk /dev/loop*p1 has no SCSI generic node: /dev/loop*p1 is a partition: *.";
const char k4kRefused[] =
    "Job failed: source disk /dev/loop* has no SCSI generic node: /dev/loop* has logical blocks of 4096 bytes: *.";
const char kTwoNodesRefused[] =
    "Job failed: source disk */src.img has no SCSI generic node: /dev/sg2 and /dev/sg3 both report the SCSI address "
    "of */src.img, so it cannot be told which one is its disk.";

const char kNotExported[] =
    "Job failed: source disk */unexported.img has no SCSI generic node: */unexported.img is not a SCSI disk (it "
    "tells no SCSI address: Inappropriate ioctl for device).";

const std::vector<FaultCase>& cases()
{
    static const std::vector<FaultCase> table = {
        {"MediaErrorOnTheDestination", kNbd,
         [](Rig& r) {
             r.plainDest();
             r.rangeEqual = true;
             r.compare = true;
             r.dest = faultyNbd(r, r.destImage, kDestOffset + 3 * 64 * kKiB, 64 * kKiB, false);
         },
         "Completed", {"Failed to read local disk: fd=*, start=196608, size=65536.", "Media Error!"}, Range::Equal, 0,
         // Only the unreadable block is copied; the block after it is read
         // at its own position and found equal.
         {{"SameDataSize", std::to_string(kLength - 64 * kKiB)}, {"WriteLocalSize", "65536"}}},
        // The unreadable bytes straddle blocks 1 and 2, inside the local read
        // stage's first run (the job's four buffers wait in freeQueue at the
        // start): the run is read again block by block, and each of the two
        // blocks is found, logged and copied on its own.
        {"MediaErrorsInsideARun", kNbd,
         [](Rig& r) {
             r.plainDest();
             r.rangeEqual = true;
             r.compare = true;
             r.dest = faultyNbd(r, r.destImage, kDestOffset + 2 * 64 * kKiB - 4 * kKiB, 8 * kKiB, false);
         },
         "Completed",
         {"Failed to read local disk: fd=*, start=65536, size=65536.",
          "Failed to read local disk: fd=*, start=131072, size=65536.", "Media Error!"},
         Range::Equal, 0, {{"SameDataSize", std::to_string(kLength - 128 * kKiB)}, {"WriteLocalSize", "131072"}}},
        {"ReadErrorOnTheSource", kNbd,
         [](Rig& r) {
             r.plainDest();
             writeBadRangeMap(r.dir.file("src.map"), kDevice, kSrcOffset + 2 * 64 * kKiB, 4096);
             NbdFile* f = r.hold(new NbdFile(r.dir.path(), {"--filter=ddrescue", "file", "file=" + r.src,
                                                            "ddrescue-mapfile=" + r.dir.file("src.map")}));
             EXPECT_TRUE(f->ok());
             r.src = f->path();
             r.exports = {r.src};
         },
         "Failed",
         {"Read Remote Failed: fd=*, start=393216, size=65536, errno=5.",
          "Job failed: cannot read source disk */nbd/disk at byte 393216: Input/output error (errno=5)."},
         Range::PrefixUpTo, 128 * kKiB,
         {}},
        {"WriteErrorOnTheDestination", kNbd,
         [](Rig& r) {
             r.plainDest();
             r.dest = faultyNbd(r, r.destImage, kDestOffset + 2 * 64 * kKiB, 64 * kKiB, true);
         },
         "Failed",
         {"Failed to write to local disk: fd=*, start=655360, size=65536.", "Errno=5.",
          "Job failed: cannot write destination disk */nbd/disk at byte 655360: Input/output error (errno=5)."},
         Range::Prefix, 128 * kKiB, {{"WriteLocalSize", "131072"}}},
        {"DestinationFilesystemFull", kNothing,
         [](Rig& r) {
             // The bytes outside the range fill the filesystem but for one
             // block; the range is a hole.
             std::string full = r.dir.path() + "/full";
             ASSERT_EQ(shell("mkdir -p '" + full + "' && mount -t tmpfs -o size=1088k tmpfs '" + full + "'"), 0);
             struct Unmount {
                 std::string path;
                 ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
             };
             r.hold(new Unmount{full});
             r.destImage = full + "/dest.img";
             r.dest = r.destImage;
             std::string bytes = randomBytes(kDevice, 2);
             writeFile(r.dir.file("head"), bytes.substr(0, kDestOffset));
             writeFile(r.dir.file("tail"), bytes.substr(kDestOffset + kLength));
             ASSERT_EQ(shell("truncate -s 2M '" + r.destImage + "' && dd if='" + r.dir.file("head") + "' of='" +
                             r.destImage + "' conv=notrunc status=none && dd if='" + r.dir.file("tail") + "' of='" +
                             r.destImage + "' bs=512k seek=3 conv=notrunc status=none"),
                       0);
         },
         "Failed",
         {"Failed to write to local disk: fd=*, start=*, size=65536.", "Errno=28.",
          "Job failed: cannot write destination disk */full/dest.img at byte *: No space left on device (errno=28)."},
         Range::SomePrefix, 0, {}},
        {"ReadOnlyDestination", kLoop,
         [](Rig& r) {
             r.plainDest();
             r.dest = loop(r, r.destImage, true);
         },
         "Failed",
         {"Failed to write to local disk: fd=*, start=524288, size=65536.", "Errno=1.",
          "Job failed: cannot write destination disk /dev/loop* at byte 524288: Operation not permitted (errno=1)."},
         Range::Unchanged, 0, {{"WriteLocalSize", "0"}}},
        // A loop device takes writes into its cache; the write-back that
        // fails later is reported only by the flush. Every write of the
        // backing file fails, so nothing reaches it.
        {"FailedFlushOfTheDestination", kNbd | kLoop,
         [](Rig& r) {
             r.plainDest();
             NbdFile* f = r.hold(new NbdFile(r.dir.path(), {"--filter=error", "file", "file=" + r.destImage,
                                                            "error-pwrite=EIO", "error-pwrite-rate=100%"}));
             EXPECT_TRUE(f->ok());
             r.dest = loop(r, f->path(), false);
         },
         "Failed",
         {"Failed to flush local disk: fd=*, errno=5.",
          "Job failed: cannot flush destination disk /dev/loop*: Input/output error (errno=5)."},
         Range::Unchanged, 0, {}},
        // Devices shorter than the range: the range crosses the destination's
        // end 512 KiB in (a loop device of 1 MiB) or the source's 768 KiB in.
        {"DestinationShorterThanTheRangeCompare", kLoop,
         [](Rig& r) {
             r.plainDest(kMiB);
             r.dest = loop(r, r.destImage, false);
             r.compare = true;
         },
         "Failed",
         {"Failed to read local disk: fd=*, start=524288, size=65536.", "Errno=0.",
          "Job failed: destination disk /dev/loop* ends at byte 1048576, inside the job's range."},
         Range::Prefix, 512 * kKiB, {}},
        {"DestinationShorterThanTheRangeWholeCopy", kLoop,
         [](Rig& r) {
             r.plainDest(kMiB);
             r.dest = loop(r, r.destImage, false);
         },
         "Failed",
         {"Failed to write to local disk: fd=*, start=1048576, size=65536.", "Errno=28.",
          "Job failed: cannot write destination disk /dev/loop* at byte 1048576: No space left on device (errno=28)."},
         Range::Prefix, 512 * kKiB, {{"WriteLocalSize", "524288"}}},
        {"SourceShorterThanTheRange", kNothing,
         [](Rig& r) {
             r.plainDest();
             writeFile(r.dir.file("short-src.img"), r.source.substr(0, kMiB));
             r.src = r.dir.file("short-src.img");
             r.exports = {r.src};
         },
         "Failed",
         {"Read Remote Failed: fd=*, start=1048576, size=65536, errno=0.",
          "Job failed: source disk */short-src.img ends at byte 1048576, inside the job's range."},
         Range::PrefixUpTo, 768 * kKiB, {}},
        {"MissingDestination", kNothing,
         [](Rig& r) {
             r.dest = r.dir.file("nowhere.img");
             r.compare = true;
         },
         // The local read stage names the destination its "source".
         "Failed",
         {"Failed to open destination disk!", "Failed to open source disk!",
          "Job failed: cannot open destination disk */nowhere.img for reading: No such file or directory (errno=2).",
          "Job failed: cannot open destination disk */nowhere.img for writing: No such file or directory (errno=2)."},
         Range::Unreadable, 0, {{"WriteLocalSize", "0"}}},
        {"MissingSource", kNothing,
         [](Rig& r) {
             r.plainDest();
             r.src = r.dir.file("nowhere.img");
         },
         // Both stages that open the source say why they cannot.
         "Failed",
         {"Job failed: cannot open source disk */nowhere.img for reading: No such file or directory (errno=2).",
          "Job failed: source disk */nowhere.img has no SCSI generic node: cannot open */nowhere.img: No such file "
          "or directory."},
         Range::Unchanged, 0, {{"WriteLocalSize", "0"}}},
        // A FIFO never holds a stage in open: the job fails at once, every
        // stage that opens it says why, and every stage ends, so that
        // release frees it.
        {"FifoSource", kNothing,
         [](Rig& r) {
             r.plainDest();
             r.src = r.dir.file("src.fifo");
             ASSERT_EQ(mkfifo(r.src.c_str(), 0600), 0);
         },
         "Failed",
         {"Job failed: source disk */src.fifo is a FIFO, not a block device or a regular file.",
          "Job failed: source disk */src.fifo has no SCSI generic node: */src.fifo is not a SCSI disk (it tells no "
          "SCSI address: Inappropriate ioctl for device)."},
         Range::Unchanged, 0, {{"WriteLocalSize", "0"}}},
        // The write stage's open for writing finds no reader (ENXIO), or,
        // at the moment the local read stage has it open, the FIFO.
        {"FifoDestination", kNothing,
         [](Rig& r) {
             r.dest = r.dir.file("dest.fifo");
             ASSERT_EQ(mkfifo(r.dest.c_str(), 0600), 0);
             r.compare = true;
         },
         "Failed",
         {"Failed to open source disk!", "Failed to open destination disk!",
          "Job failed: destination disk */dest.fifo is a FIFO, not a block device or a regular file.",
          "?Job failed: cannot open destination disk */dest.fifo for writing: No such device or address (errno=6)."},
         Range::Unreadable, 0, {{"WriteLocalSize", "0"}}},
        // A directory fails its open for writing, and its first read (unless
        // the write stage's failure reaches the local read stage before it
        // reads).
        {"DirectoryDestination", kNothing,
         [](Rig& r) {
             r.dest = r.dir.file("destdir");
             ASSERT_EQ(mkdir(r.dest.c_str(), 0700), 0);
             r.compare = true;
         },
         "Failed",
         {"Failed to open destination disk!",
          "Job failed: cannot open destination disk */destdir for writing: Is a directory (errno=21).",
          "?Failed to read local disk: fd=*, start=0, size=65536.", "?Errno=21.",
          "?Job failed: cannot read destination disk */destdir at byte 524288: Is a directory (errno=21)."},
         Range::Unreadable, 0, {{"WriteLocalSize", "0"}}},
        // A character device is refused before any stage opens it (opening
        // one can act on its device); only the cause line says why.
        {"CharacterDeviceDestination", kNothing,
         [](Rig& r) {
             r.dest = "/dev/null";
             r.compare = true;
         },
         "Failed", 
         {"Job failed: destination disk /dev/null is a character device, not a block device or a regular file."},
         Range::Unreadable, 0, {{"WriteLocalSize", "0"}}},
        // Sources whose node compare mode refuses, in both modes: compare mode
        // needs the disk's own node, in 512-byte sectors; a whole copy asks
        // no digest, and any node that answers for the disk does.
        {"PartitionSourceCompare", kLoop,
         [](Rig& r) {
             r.plainDest();
             r.src = sourcePartition(r);
             r.exports = {r.src};
             r.compare = true;
         },
         "Failed", {kPartitionRefused}, Range::Unchanged, 0, {{"WriteLocalSize", "0"}}},
        {"PartitionSourceWholeCopy", kLoop,
         [](Rig& r) {
             r.plainDest();
             r.src = sourcePartition(r);
             r.exports = {r.src};
         },
         "Completed", {}, Range::Equal, 0, {{"WriteLocalSize", std::to_string(kLength)}}},
        {"Source4kBlocksCompare", kLoop,
         [](Rig& r) {
             r.plainDest();
             r.src = source4k(r);
             r.exports = {r.src};
             r.compare = true;
         },
         "Failed", {k4kRefused}, Range::Unchanged, 0, {{"WriteLocalSize", "0"}}},
        {"Source4kBlocksWholeCopy", kLoop,
         [](Rig& r) {
             r.plainDest();
             r.src = source4k(r);
             r.exports = {r.src};
         },
         "Completed", {}, Range::Equal, 0, {{"WriteLocalSize", std::to_string(kLength)}}},
        {"TwoNodesOneAddressCompare", kNothing,
         [](Rig& r) {
             r.plainDest();
             writeFile(r.dir.file("other.img"), r.source);
             r.exports = {r.src, r.dir.file("other.img")};
             r.emuOptions = {"--one-address"};
             r.compare = true;
         },
         "Failed", {kTwoNodesRefused}, Range::Unchanged, 0, {{"WriteLocalSize", "0"}}},
        {"TwoNodesOneAddressWholeCopy", kNothing,
         [](Rig& r) {
             r.plainDest();
             writeFile(r.dir.file("other.img"), r.source);
             r.exports = {r.src, r.dir.file("other.img")};
             r.emuOptions = {"--one-address"};
         },
         "Completed", {}, Range::Equal, 0, {{"WriteLocalSize", std::to_string(kLength)}}},
        // The compare stage fails these two jobs: the source has no SCSI
        // generic node.
        {"UnexportedSourceCompare", kNothing,
         [](Rig& r) {
             r.plainDest();
             writeFile(r.dir.file("unexported.img"), r.source);
             r.src = r.dir.file("unexported.img");
             r.compare = true;
         },
         "Failed", {kNotExported}, Range::Unchanged, 0, {{"WriteLocalSize", "0"}}},
        {"UnexportedSourceWholeCopy", kNothing,
         [](Rig& r) {
             r.plainDest();
             writeFile(r.dir.file("unexported.img"), r.source);
             r.src = r.dir.file("unexported.img");
         },
         "Failed", {kNotExported}, Range::Unchanged, 0, {{"WriteLocalSize", "0"}}},
        // A storage server that fails, answers short, lies, is slow or
        // stalls costs copies, never correctness.
        // Every block's own command fails (256 of them): the first is
        // written, the rest counted.
        {"StorageServerFailsEveryCommand", kNothing, misbehaving({"--fail-every", "1"}), "Completed",
         {digestFailed("CHECK CONDITION, sense key 0x3 MEDIUM ERROR, ASC 0x11 ASCQ 0x00"), kMoreFailed,
          digestStillFailing("CHECK CONDITION, sense key 0x3 MEDIUM ERROR, ASC 0x11 ASCQ 0x00"), noDigest(std::to_string(kLength))},
         Range::Equal, 0, {{"WriteLocalSize", std::to_string(kLength)}},
         {{"NoDigestSize", std::to_string(kLength)}, {"FailedDigestCommands", "256"}}},
        // The window asked ahead is refused, as a unit attention after a
        // path failover refuses it; the refused reply's data area holds the
        // previous window's digests, which match the destination's second
        // half. The refused window's first block is copied, the next block
        // asks for its own window, and every block of the second half is
        // found different.
        {"StorageServerRefusesTheWindowAhead", kNothing,
         [](Rig& r) {
             misbehaving({"--fail-every", "2"})(r);
             r.secondHalfRepeatsFirst = true;
         },
         "Completed",
         {"Digest command failed for */src.img, sectors 1536 to 2559: CHECK CONDITION, sense key 0x3 MEDIUM ERROR, ASC "
          "0x11 ASCQ 0x00.",
          "Digest commands for */src.img answer again from sector 1544, after 1 failed.", noDigest("4096")},
         Range::Equal, 0,
         {{"WriteLocalSize", std::to_string(kLength / 2)}, {"SameDataSize", std::to_string(kLength / 2)}},
         {{"NoDigestSize", "4096"}, {"FailedDigestCommands", "1"}}},
        {"StorageServerAnswersEveryReplyShort", kNothing, misbehaving({"--short-every", "1"}), "Completed",
         {digestFailed("the device sent 1024 of 2048 bytes"), kMoreFailed,
          digestStillFailing("the device sent 1024 of 2048 bytes"), noDigest(std::to_string(kLength))},
         Range::Equal, 0, {{"WriteLocalSize", std::to_string(kLength)}},
         {{"NoDigestSize", std::to_string(kLength)}, {"FailedDigestCommands", "256"}}},
        // The block 16 KiB into the range (equal on both sides) gets a wrong
        // digest and is copied needlessly.
        {"StorageServerLiesAboutOneBlock", kNothing,
         misbehaving({"--lie-sector", std::to_string((kSrcOffset + 16 * kKiB) / 512)}), "Completed", {},
         Range::Equal, 0, {{"WriteLocalSize", std::to_string(kLength / 2 + 4096)}}},
        {"SlowStorageServer", kNothing, misbehaving({"--delay-ms", "20"}), "Completed", {}, Range::Equal, 0,
         {{"WriteLocalSize", std::to_string(kLength / 2)}, {"SameDataSize", std::to_string(kLength / 2)}}},
        // Every command times out (64 KiB blocks: 16 commands of 100 ms).
        {"StalledStorageServer", kNothing,
         [](Rig& r) {
             misbehaving({"--stall-after", "0", "--sg-timeout-ms", "100"})(r);
             r.blockSize = "64k";
         },
         // Every later block lies in the first failed window: one line, and
         // the count of the 15 others.
         "Completed",
         {digestFailed("host status 0x03 (command timed out)"),
          "... and 15 more digest commands failed the same way for */src.img, the last for sectors * to *.",
          noDigest(std::to_string(kLength))},
         Range::Equal, 0, {{"WriteLocalSize", std::to_string(kLength)}},
         {{"NoDigestSize", std::to_string(kLength)}, {"FailedDigestCommands", "16"}}},
        {"StorageServerKilledMidJob", kNothing,
         [](Rig& r) {
             misbehaving({"--delay-ms", "200"})(r);
             // SIGKILL: the storage server is gone at once, with the
             // command in flight (a stopped emulator would first send the
             // replies it holds).
             r.during = [](StorageEmu& emu) {
                 std::this_thread::sleep_for(std::chrono::milliseconds(300));
                 emu.child().signal(SIGKILL);
             };
         },
         // The command in flight fails as the emulator dies ("reading the
         // reply failed"); every later one is refused by the driver at once
         // ("the driver refused the command").
         "Completed",
         {digestFailed("* Input/output error"), std::string("?") + kMoreFailed,
          digestStillFailing("* Input/output error"), noDigest("*")},
         Range::Equal, 0, {}},
    };
    return table;
}

class FaultTest : public testing::TestWithParam<FaultCase> {
protected:
    void SetUp() override { TVX_REQUIRE_PRIVATE_TMP(); }
};

// Every expected pattern matches a line (a pattern that begins with "?"
// may match none); every other line is a plain exit line.
void checkLog(const std::string& log, const std::vector<std::string>& expected)
{
    std::vector<bool> found(expected.size(), false);
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        bool known = plainExitLine(line);
        for (size_t i = 0; i < expected.size(); ++i) {
            const char* pattern = expected[i].c_str() + (expected[i][0] == '?' ? 1 : 0);
            if (fnmatch(pattern, line.c_str(), 0) == 0) known = found[i] = true;
        }
        EXPECT_TRUE(known) << "unexpected log line: " << line;
    }
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_TRUE(found[i] || expected[i][0] == '?') << "no log line " << expected[i];
    }
}

// The failed digest commands that the log counts: one for each failure line,
// and N for each "and N more".
unsigned long long failuresLogged(const std::string& log)
{
    static const std::regex more("and ([0-9,]+) more digest commands failed the same way");
    unsigned long long n = 0;
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, 26, "Digest command failed for ") == 0) ++n;
        std::smatch m;
        if (std::regex_search(line, m, more)) n += std::stoull(std::regex_replace(m[1].str(), std::regex(","), ""));
    }
    return n;
}

bool same(const std::string& a, size_t at, size_t n, const std::string& b, size_t bAt)
{
    return a.compare(at, n, b, bAt, n) == 0;
}

void checkDestination(const FaultCase& c, const std::string& before, const std::string& after,
                      const std::string& source)
{
    ASSERT_EQ(after.size(), before.size()) << "the destination changed size";
    // Outside the range: the destination's own bytes.
    EXPECT_TRUE(same(after, 0, kDestOffset, before, 0)) << "written before the range";
    if (after.size() > kDestOffset + kLength) {
        EXPECT_TRUE(same(after, kDestOffset + kLength, after.size() - kDestOffset - kLength, before,
                         kDestOffset + kLength))
            << "written after the range";
    }
    // The range, as far as the device reaches.
    size_t inRange = std::min(kLength, after.size() - kDestOffset);
    std::string range = after.substr(kDestOffset, inRange), old = before.substr(kDestOffset, inRange);
    std::string want = source.substr(kSrcOffset, inRange);
    switch (c.range) {
    case Range::Equal: EXPECT_TRUE(range == want) << "the range differs from the source"; break;
    case Range::Unchanged: EXPECT_TRUE(range == old) << "the range was written"; break;
    case Range::Prefix:
        EXPECT_TRUE(same(range, 0, c.prefix, want, 0)) << "the blocks before the failure differ from the source";
        EXPECT_TRUE(same(range, c.prefix, inRange - c.prefix, old, c.prefix)) << "written at or after the failure";
        break;
    case Range::PrefixUpTo: {
        size_t k = 0;
        const size_t block = 64 * kKiB;
        while (k < c.prefix && same(range, k, block, want, k)) k += block;
        EXPECT_TRUE(same(range, k, inRange - k, old, k)) << "written at or after the failure, or a block torn";
        break;
    }
    case Range::SomePrefix: {
        size_t k = 0;
        const size_t block = 64 * kKiB;
        while (k < inRange && same(range, k, block, want, k)) k += block;
        if (k + block < inRange) {
            EXPECT_TRUE(same(range, k + block, inRange - k - block, old, k + block)) << "written after the failure";
        }
        break;
    }
    case Range::Unreadable: break;
    }
}

TEST_P(FaultTest, EndsRightAndWritesOnlyItsRange)
{
    const FaultCase& c = GetParam();
    if (c.needs & kNbd) TVX_REQUIRE(haveNbdFuse(), "nbdkit and nbdfuse (root, /dev/fuse)");
    if (c.needs & kLoop) TVX_REQUIRE(haveLoopDevices(), "loop devices (root, /dev/loop-control)");

    Rig r;
    r.source = randomBytes(kDevice, 1);
    writeFile(r.dir.file("src.img"), r.source);
    r.src = r.dir.file("src.img");
    c.setup(r);
    if (HasFatalFailure()) return;
    if (r.exports.empty()) r.exports = {r.dir.file("src.img")};
    std::string before;
    const bool destExisted = waitForPath(r.dest, std::chrono::milliseconds(0));
    if (c.range != Range::Unreadable) {
        before = readFile(r.destImage);
        if (r.rangeEqual || r.halfEqual) {
            size_t n = r.rangeEqual ? kLength : kLength / 2;
            before.replace(kDestOffset, n, r.source, kSrcOffset, n);
        }
        if (r.secondHalfRepeatsFirst)
            before.replace(kDestOffset + kLength / 2, kLength / 2, r.source, kSrcOffset, kLength / 2);
        if (r.rangeEqual || r.halfEqual || r.secondHalfRepeatsFirst) writeFile(r.destImage, before);
    }

    StorageEmu emu(r.exports, r.emuOptions, r.dir.path());
    ASSERT_TRUE(emu.ok());
    Service svc;
    ASSERT_TRUE(svc.ok());
    enableLog();
    std::string args = "--source " + r.src + " --dest " + r.dest + " --source-offset " + std::to_string(kSrcOffset) +
                       " --dest-offset " + std::to_string(kDestOffset) + " --length " + std::to_string(kLength) +
                       " -b " + r.blockSize + " -c 4" + (r.compare ? " --microscan" : "");
    ASSERT_EQ(request("set " + args), "");
    ASSERT_EQ(request("start"), "");
    if (r.during) r.during(emu);
    std::string status = waitFinal();
    const std::string report = request("report");

    EXPECT_EQ(field(status, "Status"), c.state) << status;
    for (const auto& kv : c.counters) EXPECT_EQ(field(status, kv.first), kv.second) << kv.first;
    for (const auto& kv : c.report) EXPECT_EQ(field(report, kv.first), kv.second) << kv.first;
    // The final state is set while the other stages may still be ending (and
    // logging): release returns only once all of them have, so the log is
    // read after it.
    std::string released;
    pollUntil([&] { return (released = request("release")) != kStillStopping; }, std::chrono::seconds(60));
    EXPECT_EQ(released, "");
    const std::string log = logText();
    checkLog(log, c.log);
    // The log accounts for every failed digest command the report counts.
    EXPECT_EQ(std::to_string(failuresLogged(log)), field(report, "FailedDigestCommands")) << log;
    if (c.range == Range::Unreadable) {
        EXPECT_EQ(waitForPath(r.dest, std::chrono::milliseconds(0)), destExisted) << "a destination was created";
    } else {
        checkDestination(c, before, readFile(r.destImage), r.source);
    }
}

// The write stage writes behind: once more than its window (32 MiB) is
// under write-back it waits for the oldest part, and a write-back that
// failed there ends the job at once, as a failed final flush would, rather
// than after the whole range (the error, once waited for, would not be
// reported by the final flush again). Every write of the loop device's
// backing file fails, so its write-back does.
TEST(WriteBehindTest, AWriteBackThatFailsMidJobEndsTheJobThere)
{
    TVX_REQUIRE_PRIVATE_TMP();
    TVX_REQUIRE(haveNbdFuse(), "nbdkit and nbdfuse (root, /dev/fuse)");
    TVX_REQUIRE(haveLoopDevices(), "loop devices (root, /dev/loop-control)");
    const size_t length = 48 * kMiB;
    TempDir dir;
    writeFile(dir.file("src.img"), randomBytes(length, 1));
    const std::string before = randomBytes(length, 2);
    writeFile(dir.file("dest.img"), before);
    NbdFile nbd(dir.path(), {"--filter=error", "file", "file=" + dir.file("dest.img"), "error-pwrite=EIO",
                             "error-pwrite-rate=100%"});
    ASSERT_TRUE(nbd.ok());
    LoopDevice dest(nbd.path(), false);
    ASSERT_TRUE(dest.ok());
    StorageEmu emu({dir.file("src.img")}, {}, dir.path());
    ASSERT_TRUE(emu.ok());
    Service svc;
    ASSERT_TRUE(svc.ok());
    enableLog();

    std::string status = runJob("--source " + dir.file("src.img") + " --dest " + dest.path() + " --length " +
                                std::to_string(length) + " -b 64k -c 4");
    EXPECT_EQ(field(status, "Status"), "Failed") << status;
    EXPECT_LT(std::stoull(field(status, "WriteLocalSize")), length) << "the job went on after the failed write-back";
    std::string released;
    pollUntil([&] { return (released = request("release")) != kStillStopping; }, std::chrono::seconds(60));
    EXPECT_EQ(released, "");
    checkLog(logText(), {"Failed to flush local disk: fd=*, errno=5.",
                         "Job failed: cannot flush destination disk /dev/loop*: Input/output error (errno=5)."});
    EXPECT_TRUE(readFile(dir.file("dest.img")) == before) << "a failed write reached the backing file";
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultTest, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

}  // namespace
