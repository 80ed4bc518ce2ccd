/*
 * Drives the kernel's SCSI target through configfs, where making a folder or a link or writing an
 * attribute is itself the request. start claims an HBA folder and keeps it in hba_, addBackstore
 * puts device k in it and maps its ring, and linkDisk finds that device again by rebuilding its
 * name from k. The undo of each finished piece goes onto steps_ at once, so after a false return
 * teardown can still pop and remove what was made. Loaded modules and a configfs mount get no undo
 * and stay.
 */
#include "KernelTarget.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace scsitarget {

namespace {

const char kConfigFs[] = "/sys/kernel/config";
const char kCore[] = "/sys/kernel/config/target/core";
const char kLoopback[] = "/sys/kernel/config/target/loopback";
const char kSubtype[] = "tvxScsiTarget";
// How long the kernel gets to make a device node or a sysfs entry.
const int kNodeWaitMs = 10000;

// lstat does not follow links, so a dangling link counts as present. Any lstat failure counts as
// absent.
bool exists(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

std::string why(const std::string& what) { return what + ": " + std::strerror(errno); }

bool writeFile(const std::string& path, const std::string& text, std::string* error)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = why("cannot open " + path);
        return false;
    }
    // The text goes out in a single write, because a configfs attribute takes each write as a
    // complete value; a short count is therefore an error and is not continued.
    ssize_t n = ::write(fd, text.data(), text.size());
    // Kept before close, which may change errno.
    int err = errno;
    ::close(fd);
    if (n != static_cast<ssize_t>(text.size())) {
        // A short write sets no errno, so EIO stands in for the message.
        errno = n < 0 ? err : EIO;
        *error = why("cannot write '" + text + "' to " + path);
        return false;
    }
    return true;
}

// The file's first line, or "" when it cannot be read.
std::string readLine(const std::string& path)
{
    std::string text;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buf[512];
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) return text;
    text.assign(buf, static_cast<size_t>(n));
    // sysfs ends its values with a newline, which would otherwise end up inside the paths and
    // names built from them.
    size_t eol = text.find('\n');
    if (eol != std::string::npos) text.resize(eol);
    return text;
}

std::vector<std::string> listDir(const std::string& path)
{
    std::vector<std::string> names;
    DIR* d = ::opendir(path.c_str());
    if (d == nullptr) return names;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] != '.') names.push_back(e->d_name);
    }
    ::closedir(d);
    return names;
}

// Waits, bounded, until `ready` holds.
template <typename F>
bool waitFor(F ready)
{
    // Counts only the sleeps: at most 500 of 20 ms, with a last check at 10000 ms. A slow `ready`
    // lengthens the wait.
    for (int waited = 0;; waited += 20) {
        if (ready()) return true;
        if (waited >= kNodeWaitMs) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Runs modprobe NAME; true when it exits 0.
bool modprobe(const std::string& name, std::string* error)
{
    pid_t pid = ::fork();
    if (pid < 0) {
        *error = why("fork");
        return false;
    }
    // The child sets its own PATH, so finding modprobe does not depend on the caller's
    // environment. _exit leaves the parent's exit handlers and stdio buffers alone; 127 tells that
    // modprobe could not be run.
    if (pid == 0) {
        ::setenv("PATH", "/sbin:/usr/sbin:/bin:/usr/bin", 1);
        ::execlp("modprobe", "modprobe", name.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A death by signal is reported as 128 plus the signal number, for example 137 for SIGKILL
    // (9).
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
    *error = "modprobe " + name + " failed (exit status " +
             std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)) + ")";
    return false;
}

// The world-wide names of loopback target k and of its initiator (the
// nexus): NAA type 5 names made of this process's id and k.
std::string wwn(unsigned k, unsigned side)
{
    char text[32];
    // Bit 0 is the side, bits 1 to 7 are k and bits 8 to 31 the process id, so names stay distinct
    // for k below 128. Process 0x1234 with k 1 and side 1 gives the low digits 123403, and the
    // name naa.5054565800123403.
    unsigned long long v = 0x54565800000000ull | (static_cast<unsigned long long>(::getpid()) & 0xFFFFFF) << 8 |
                           (k & 0x7F) << 1 | side;
    std::snprintf(text, sizeof text, "naa.5%015llx", v);
    return text;
}

std::string devName(unsigned k) { return "disk" + std::to_string(k); }
// The process id keeps equal disk numbers of two running processes apart: process 4660 and k 0
// give "tvxScsiTarget/4660-0".
std::string devConfig(unsigned k) { return std::string(kSubtype) + "/" + std::to_string(::getpid()) + "-" + std::to_string(k); }

}  // namespace

KernelTarget::KernelTarget() = default;

KernelTarget::~KernelTarget() { teardown(); }

bool KernelTarget::start(std::string* error)
{
    static const char* const kModules[] = {"configfs", "sd_mod", "sg", "target_core_mod", "target_core_user", "tcm_loop"};
    for (const char* m : kModules) {
        if (exists(std::string("/sys/module/") + m)) continue;
        if (!modprobe(m, error)) return false;
    }
    // EBUSY means configfs is mounted there already; whether the target's folder is in it is left
    // to the next check.
    if (!exists(kCore) && ::mount("none", kConfigFs, "configfs", 0, nullptr) != 0 && errno != EBUSY) {
        *error = why(std::string("cannot mount configfs on ") + kConfigFs);
        return false;
    }
    if (!exists(kCore)) {
        *error = std::string("the kernel's target shows no ") + kCore;
        return false;
    }
    // The loopback fabric's folder is made on demand. It is removed at the
    // end when this process made it and no other one uses it by then (a
    // folder still in use refuses to go).
    if (::mkdir(kLoopback, 0755) == 0) {
        // Pushed before everything else, so it runs last, when this process's own target folders
        // have left the folder.
        steps_.push_back({[] { ::rmdir(kLoopback); }, true});
    } else if (errno != EEXIST) {
        *error = why(std::string("cannot create ") + kLoopback);
        return false;
    }
    // An HBA of the userspace backstore of this process's own: the first
    // free user_N.
    for (unsigned n = 0; n < 1000; ++n) {
        std::string path = std::string(kCore) + "/user_" + std::to_string(n);
        // mkdir both tests and claims the name: of two processes trying the same number one gets
        // EEXIST and moves on. Any other error would not be cured by a higher number, so it ends
        // the search.
        if (::mkdir(path.c_str(), 0755) == 0) {
            hba_ = path;
            steps_.push_back({[path] { ::rmdir(path.c_str()); }, false});
            return true;
        }
        if (errno != EEXIST) {
            *error = why("cannot create " + path);
            return false;
        }
    }
    *error = "no free userspace backstore HBA (user_0 to user_999 all exist)";
    return false;
}

bool KernelTarget::addBackstore(unsigned k, QWORD bytes, unsigned timeOutS, UioMap* uio, std::string* error)
{
    const std::string dev = hba_ + "/" + devName(k);
    if (::mkdir(dev.c_str(), 0755) != 0) {
        *error = why("cannot create " + dev);
        return false;
    }
    steps_.push_back({[dev] { ::rmdir(dev.c_str()); }, false});
    // Everything is written before enable, which creates the uio device with the dev_config as
    // part of its name.
    if (!writeFile(dev + "/control", "dev_config=" + devConfig(k), error) ||
        !writeFile(dev + "/control", "dev_size=" + std::to_string(bytes), error)) {
        return false;
    }
    if (timeOutS != 0 && !writeFile(dev + "/attrib/cmd_time_out", std::to_string(timeOutS), error)) return false;
    if (!writeFile(dev + "/enable", "1", error)) return false;

    // Its uio device: the one whose name ends in this device's name and
    // configuration ("tcm-user/N/diskK/tvxScsiTarget/PID-K").
    const std::string suffix = "/" + devName(k) + "/" + devConfig(k);
    std::string uioName;
    // One pass without waiting: the sysfs entry is expected as soon as the enable write returns.
    // Only the /dev node is waited for, further down.
    for (const std::string& u : listDir("/sys/class/uio")) {
        std::string name = readLine("/sys/class/uio/" + u + "/name");
        // The size test comes before the subtraction, which would wrap for a name shorter than the
        // suffix.
        if (name.compare(0, 9, "tcm-user/") == 0 && name.size() > suffix.size() &&
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
            uioName = u;
        }
    }
    if (uioName.empty()) {
        *error = "no uio device appeared for " + dev;
        return false;
    }
    const std::string node = "/dev/" + uioName;
    UioMap m;
    // Base 0 accepts the 0x prefix sysfs prints. An unreadable file gives "", hence 0, which is
    // refused below.
    m.size = static_cast<size_t>(std::strtoull(readLine("/sys/class/uio/" + uioName + "/maps/map0/size").c_str(), nullptr, 0));
    if (m.size == 0) {
        *error = "the uio device " + uioName + " tells no map size";
        return false;
    }
    if (!waitFor([&] { return exists(node); })) {
        *error = node + " did not appear";
        return false;
    }
    m.fd = ::open(node.c_str(), O_RDWR | O_CLOEXEC);
    if (m.fd < 0) {
        *error = why("cannot open " + node);
        return false;
    }
    // Shared, so that what is written to the ring reaches the kernel; offset 0 selects the
    // device's map 0, whose size was read above.
    void* p = ::mmap(nullptr, m.size, PROT_READ | PROT_WRITE, MAP_SHARED, m.fd, 0);
    // No undo step covers the descriptor yet, so it is closed here.
    if (p == MAP_FAILED) {
        *error = why("cannot map " + node);
        ::close(m.fd);
        return false;
    }
    m.map = static_cast<BYTE*>(p);
    // Slots skipped by the resize hold fd -1, which releaseUio passes over.
    if (uios_.size() <= k) uios_.resize(k + 1);
    uios_[k] = m;
    *uio = m;
    // Newer than the folder's step, so the device is unmapped and closed before its backstore
    // folder is removed.
    steps_.push_back({[this, k] { releaseUio(k); }, false});
    return true;
}

void KernelTarget::releaseUio(unsigned k)
{
    // Makes a second release harmless: the caller may release early, and the step left on steps_
    // then finds fd -1.
    if (k >= uios_.size() || uios_[k].fd < 0) return;
    ::munmap(uios_[k].map, uios_[k].size);
    ::close(uios_[k].fd);
    uios_[k] = UioMap();
}

bool KernelTarget::linkDisk(unsigned k, DiskNodes* nodes, std::string* error)
{
    const std::string target = std::string(kLoopback) + "/" + wwn(k, 0);
    const std::string tpg = target + "/tpgt_1";
    const std::string lun = tpg + "/lun/lun_0";
    // Parents first, each with its own undo, so removal goes from lun_0 outwards. The "lun" folder
    // between is not made here, as the kernel supplies it with tpgt_1.
    for (const std::string& dir : {target, tpg, lun}) {
        if (::mkdir(dir.c_str(), 0755) != 0) {
            *error = why("cannot create " + dir);
            return false;
        }
        steps_.push_back({[dir] { ::rmdir(dir.c_str()); }, true});
    }
    if (!writeFile(tpg + "/nexus", wwn(k, 1), error)) return false;
    // Runs after the link is gone and before the folders are removed. A failed write is ignored so
    // that the remaining steps still run.
    steps_.push_back({[tpg] {
                          std::string ignored;
                          writeFile(tpg + "/nexus", "NULL", &ignored);
                      },
                      true});
    const std::string dev = hba_ + "/" + devName(k);
    const std::string link = lun + "/" + devName(k);
    if (::symlink(dev.c_str(), link.c_str()) != 0) {
        *error = why("cannot link " + dev + " as " + link);
        return false;
    }
    // The newest step of this disk, so the kernel drops the LUN first, while its backstore still
    // exists.
    steps_.push_back({[link] { ::unlink(link.c_str()); }, true});

    // The loopback target's SCSI address is "host:0:target"; its LUN is 0.
    std::string address = readLine(tpg + "/address");
    if (address.empty()) {
        *error = "the loopback target tells no SCSI address (" + tpg + "/address)";
        return false;
    }
    // For example "3:0:1" becomes "3:0:1:0".
    nodes->address = address + ":0";
    const std::string device = "/sys/class/scsi_device/" + nodes->address + "/device";
    // Several entries count like none, so an ambiguous folder is never guessed at; the caller's
    // wait just goes on.
    auto only = [](const std::string& dir) {
        std::vector<std::string> names = listDir(dir);
        return names.size() == 1 ? names[0] : std::string();
    };
    std::string block, generic;
    // Both names are read anew at each try, since the two drivers attach separately and a /dev
    // node can lag behind its sysfs entry.
    bool found = waitFor([&] {
        block = only(device + "/block");
        generic = only(device + "/scsi_generic");
        return !block.empty() && !generic.empty() && exists("/dev/" + block) && exists("/dev/" + generic);
    });
    if (!found) {
        *error = "the kernel made no disk and SCSI generic node for " + nodes->address + " (" + device + ")";
        return false;
    }
    nodes->block = "/dev/" + block;
    nodes->generic = "/dev/" + generic;
    return true;
}

// The hook runs before the first step not marked `lun`. For it to follow every LUN, all
// addBackstore calls must precede the first linkDisk: after add 0, link 0, add 1, link 1, undoing
// backstore 1 would trigger it with LUN 0 still linked.
void KernelTarget::teardown(const std::function<void()>& beforeBackstores)
{
    bool ringsStopped = false;
    while (!steps_.empty()) {
        Step step = steps_.back();
        // Popped before it runs, so a later call, such as the destructor's, does not repeat it.
        steps_.pop_back();
        if (!step.lun && !ringsStopped) {
            ringsStopped = true;
            if (beforeBackstores) beforeBackstores();
        }
        step.undo();
    }
    // Reached when no backstore-side step was recorded; the hook still runs once.
    if (!ringsStopped && beforeBackstores) beforeBackstores();
}

}  // namespace scsitarget
