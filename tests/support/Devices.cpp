/*
 * Builds the devices, mounts, faulty files, thread limits and terminals that a test puts around
 * the service, partly through shell tools and partly through direct ioctls and cgroup writes. A
 * setup that fails is not thrown: it leaves a member empty, false or negative, which ok() reports,
 * and apart from NbdFile the destructors use that same member to decide what there is to undo.
 * Fixtures may be stacked, and then the order of destruction matters: a loop device over an
 * NbdFile has to be declared after it.
 */
#include "support/Devices.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/blkpg.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/Harness.h"

namespace tvxtest {

bool haveLoopDevices() { return geteuid() == 0 && access("/dev/loop-control", R_OK | W_OK) == 0; }

LoopDevice::LoopDevice(const std::string& image, bool readOnly, unsigned sectorSize)
{
    std::string out;
    // Each option ends in a space, because the quoted image name is appended directly: read-only
    // with 4096-byte sectors gives "-r --sector-size 4096 ". The image path must not contain a
    // single quote.
    std::string options = readOnly ? "-r " : "";
    if (sectorSize != 0) options += "--sector-size " + std::to_string(sectorSize) + " ";
    // --show prints the chosen device on a line of its own, so the newline is cut off to leave a
    // usable path. On failure dev_ stays empty, and the destructor then detaches nothing.
    if (shell("losetup -f --show " + options + "'" + image + "' 2>/dev/null", &out) == 0) {
        while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
        dev_ = out;
    }
}

Mount::Mount(const std::string& mountArgs, const std::string& at) : at_(at)
{
    // A directory that already exists is fine. mountArgs goes in unquoted so that the shell splits
    // it into separate arguments; only the mount point is quoted.
    ok_ = (mkdir(at.c_str(), 0755) == 0 || errno == EEXIST) &&
          shell("mount " + mountArgs + " '" + at + "' 2>/dev/null") == 0;
}

Mount::~Mount()
{
    // Only the mount is undone; the directory stays.
    if (ok_) shell("umount '" + at_ + "'");
}

namespace {

// BLKPG_ADD_PARTITION or BLKPG_DEL_PARTITION of partition `number` of the
// block device `dev`: 0, or -1 with errno.
int changePartition(const std::string& dev, int op, int number, unsigned long long start = 0,
                    unsigned long long length = 0)
{
    // The ioctl needs only an open descriptor of the whole device, so read-only is enough. start
    // and length are in bytes, not sectors; a deletion goes by the number and leaves both at 0.
    int fd = ::open(dev.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    blkpg_partition part{};
    part.start = static_cast<long long>(start);
    part.length = static_cast<long long>(length);
    part.pno = number;
    blkpg_ioctl_arg arg{};
    arg.op = op;
    arg.datalen = sizeof part;
    arg.data = &part;
    int rc = ::ioctl(fd, BLKPG, &arg);
    ::close(fd);
    return rc;
}

}  // namespace

LoopDevice::~LoopDevice()
{
    if (dev_.empty()) return;
    // A partition added by hand outlives the detach (the device was not
    // set up to scan for partitions): it goes first.
    for (int n : partitions_) changePartition(dev_, BLKPG_DEL_PARTITION, n);
    shell("losetup -d '" + dev_ + "' 2>/dev/null");
}

// Tries to add, and only on EBUSY deletes the partition with this number and adds again; any other
// error gives "" at once. EBUSY can also mean an overlap with a partition of another number. If
// there is then nothing to delete under this number, the result is "" too.
std::string LoopDevice::addPartition(int number, unsigned long long start, unsigned long long length)
{
    const std::string path = dev_ + "p" + std::to_string(number);
    // A partition of an earlier user of this loop device (one that was
    // detached with it still in place) is removed first.
    if (changePartition(dev_, BLKPG_ADD_PARTITION, number, start, length) != 0 &&
        (errno != EBUSY || changePartition(dev_, BLKPG_DEL_PARTITION, number) != 0 ||
         changePartition(dev_, BLKPG_ADD_PARTITION, number, start, length) != 0)) {
        return "";
    }
    // Recorded before the wait for the node, so that the destructor removes the partition even
    // when its node never shows up.
    partitions_.push_back(number);
    return waitForPath(path, std::chrono::milliseconds(5000)) ? path : "";
}

bool haveNbdFuse()
{
    return geteuid() == 0 && access("/dev/fuse", R_OK | W_OK) == 0 && access("/usr/bin/nbdfuse", X_OK) == 0 &&
           access("/usr/bin/nbdkit", X_OK) == 0;
}

NbdFile::NbdFile(const std::string& dir, const std::vector<std::string>& nbdkitArgs)
{
    mount_ = dir + "/nbd";
    path_ = mount_ + "/disk";
    std::string pidFile = dir + "/nbdfuse.pid";
    mkdir(mount_.c_str(), 0755);
    // The brackets are nbdfuse's own syntax: what stands between them is the server command it
    // starts and connects to. nbdkitArgs therefore has to go in before the closing one.
    std::vector<std::string> argv{"/usr/bin/nbdfuse", "-P", pidFile, path_, "[", "nbdkit", "--exit-with-parent"};
    argv.insert(argv.end(), nbdkitArgs.begin(), nbdkitArgs.end());
    argv.push_back("]");
    if (!child_.start(argv, dir + "/nbdfuse.out", dir + "/nbdfuse.err")) return;
    struct stat st;
    // Ends early when nbdfuse has died, so that a bad argument fails at once instead of after 5 s.
    // ok_ keeps the result of the last check.
    pollUntil(
        [&] {
            ok_ = !readFile(pidFile).empty() && stat(path_.c_str(), &st) == 0;
            return ok_ || !child_.running();
        },
        std::chrono::milliseconds(5000));
    if (!ok_) ADD_FAILURE() << "nbdfuse did not come up: " << readFile(dir + "/nbdfuse.err");
}

// The unmount comes first because it is what makes nbdfuse exit by itself, and the directory can
// be removed only once nothing is mounted on it. Stopping the child is the fallback.
NbdFile::~NbdFile()
{
    // Loop devices over the file must be gone first (they pin it).
    shell("fusermount3 -u '" + mount_ + "' 2>/dev/null");
    rmdir(mount_.c_str());
    if (!child_.waitExit(std::chrono::milliseconds(5000))) child_.stop();
}

bool nbdHold(const std::string& controlSocket, bool hold, std::chrono::milliseconds bound)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", controlSocket.c_str());
    // The protocol is one byte each way: 'p' to pause, 'r' to resume. The connect is tried once,
    // and `bound` limits only the wait for the answer.
    char command = hold ? 'p' : 'r';
    char answer = 0;
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
              send(fd, &command, 1, MSG_NOSIGNAL) == 1;
    if (ok) {
        // The filter answers in capitals once the command has taken effect.
        pollfd p{fd, POLLIN, 0};
        ok = poll(&p, 1, static_cast<int>(bound.count())) == 1 && read(fd, &answer, 1) == 1 &&
             answer == (hold ? 'P' : 'R');
    }
    close(fd);
    return ok;
}

// Writes "position size status" lines, '+' for good and '-' for bad, that cover the device without
// gaps. For size 0x100000, badStart 0x1000 and badLength 0x200 they are 0x0 0x1000 +, 0x1000 0x200
// - and 0x1200 0xfee00 +. A good part of zero length, before or after the bad range, is left out.
// The bad range must lie within the device.
void writeBadRangeMap(const std::string& path, unsigned long long size, unsigned long long badStart,
                      unsigned long long badLength)
{
    std::ofstream out(path);
    out << "# Mapfile\n0x0 ?\n";
    char line[128];
    if (badStart > 0) {
        std::snprintf(line, sizeof line, "0x%llx 0x%llx +\n", 0ULL, badStart);
        out << line;
    }
    std::snprintf(line, sizeof line, "0x%llx 0x%llx -\n", badStart, badLength);
    out << line;
    if (badStart + badLength < size) {
        std::snprintf(line, sizeof line, "0x%llx 0x%llx +\n", badStart + badLength, size - badStart - badLength);
        out << line;
    }
}

// nbdkit runs the script once per call, with the method in $1 and, for pread and pwrite, the count
// in $3 and the offset in $4. overlaps treats both ranges as half-open: with bad bytes 4096 to
// 8191, a 4096-byte request at 0 or at 8192 passes and a 512-byte one at 7680 fails. The leading
// EIO on standard error selects the errno. A failing pwrite first drains the data sent to it, and
// exit 2 tells nbdkit that a method is not implemented.
void writeFaultScript(const std::string& path, const std::string& image, unsigned long long badStart,
                      unsigned long long badLength, bool failWrites)
{
    std::ofstream out(path);
    out << "#!/bin/bash\n"
        << "img='" << image << "'\n"
        << "bad_start=" << badStart << "\nbad_end=" << (badStart + badLength) << "\n"
        << "overlaps() { [ $(( $2 )) -lt $bad_end ] && [ $(( $2 + $1 )) -gt $bad_start ]; }\n"
        << "case \"$1\" in\n"
        << "  get_size) stat -c %s \"$img\" ;;\n"
        << "  can_write|can_flush) exit 0 ;;\n"
        << "  flush) exit 0 ;;\n"
        << "  pread)\n"
        << (failWrites ? "" : "    if overlaps $3 $4; then echo 'EIO bad range' >&2; exit 1; fi\n")
        << "    dd if=\"$img\" skip=$4 count=$3 iflag=skip_bytes,count_bytes status=none ;;\n"
        << "  pwrite)\n"
        << (failWrites ? "    if overlaps $3 $4; then cat >/dev/null; echo 'EIO bad range' >&2; exit 1; fi\n" : "")
        << "    dd of=\"$img\" seek=$4 oflag=seek_bytes conv=notrunc status=none ;;\n"
        << "  *) exit 2 ;;\n"
        << "esac\n";
    // Closed before anyone runs it: this flushes the text, and Linux refuses to execute a file
    // that is still open for writing.
    out.close();
    chmod(path.c_str(), 0755);
}

namespace {

// One write of `text` to a cgroup control file; false when the kernel
// refused it.
bool writeControl(const std::string& path, const std::string& text)
{
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // The kernel takes each write as one complete command, so the text must go out in a single
    // call, and a refusal shows in its result.
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

// The directory under which a pids cgroup can be made: cgroup v1's pids
// hierarchy, or a cgroup v2 root whose children get the pids controller.
std::string pidsCgroupParent()
{
    if (geteuid() != 0) return "";
    if (access("/sys/fs/cgroup/pids/cgroup.procs", W_OK) == 0) return "/sys/fs/cgroup/pids";
    for (const char* root : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}) {
        std::string controllers = readFile(std::string(root) + "/cgroup.controllers");
        if (controllers.find("pids") == std::string::npos) continue;
        // The result is not checked here; the PidsCgroup constructor notices a refusal because
        // pids.max is then missing from the new group.
        writeControl(std::string(root) + "/cgroup.subtree_control", "+pids");
        return root;
    }
    return "";
}

}  // namespace

PidsCgroup::PidsCgroup()
{
    std::string parent = pidsCgroupParent();
    if (parent.empty()) return;
    static int serial = 0;
    // Process id and serial together keep the groups of parallel test processes, and several
    // groups within one, apart.
    std::string dir = parent + "/tvxtest-" + std::to_string(getpid()) + "-" + std::to_string(serial++);
    if (mkdir(dir.c_str(), 0755) != 0) return;
    if (access((dir + "/pids.max").c_str(), W_OK) != 0) {
        rmdir(dir.c_str());
        return;
    }
    // Set only once the group is usable, since a non-empty dir_ is what ok() and the destructor go
    // by.
    parent_ = parent;
    dir_ = dir;
}

PidsCgroup::~PidsCgroup()
{
    if (dir_.empty()) return;
    // A group can be removed only when it is empty, so each round reads the list afresh, moves the
    // processes out one write at a time and tries rmdir again.
    pollUntil(
        [&] {
            std::istringstream procs(readFile(dir_ + "/cgroup.procs"));
            std::string pid;
            while (procs >> pid) writeControl(parent_ + "/cgroup.procs", pid);
            return rmdir(dir_.c_str()) == 0;
        },
        std::chrono::milliseconds(5000));
}

bool PidsCgroup::add(pid_t pid) { return writeControl(dir_ + "/cgroup.procs", std::to_string(pid)); }

long PidsCgroup::current() const
{
    std::istringstream in(readFile(dir_ + "/pids.current"));
    // An unreadable file comes back as "", and the extraction then leaves n at -1.
    long n = -1;
    in >> n;
    return n;
}

// A limit below the present count is accepted: it ends no task, but new ones are refused until the
// count has dropped.
bool PidsCgroup::setMax(long max) { return writeControl(dir_ + "/pids.max", max < 0 ? "max" : std::to_string(max)); }

PseudoTerminal::PseudoTerminal()
{
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    // The slave cannot be opened before unlockpt. An early return leaves slave_ at -1, so ok() is
    // false while the destructor still closes the master.
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
    slavePath_ = ptsname(master_);
    // O_NOCTTY keeps the terminal from becoming the controlling terminal of the test process.
    slave_ = ::open(slavePath_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
}

PseudoTerminal::~PseudoTerminal()
{
    if (slave_ >= 0) ::close(slave_);
    if (master_ >= 0) ::close(master_);
}

std::string PseudoTerminal::readSome(std::chrono::milliseconds wait)
{
    pollfd p{master_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(wait.count())) <= 0) return "";
    char buf[4096];
    // One read gives at most 4096 bytes, so longer output takes repeated calls. With default
    // terminal settings a "\n" from the child arrives as "\r\n".
    ssize_t n = ::read(master_, buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

}  // namespace tvxtest
