/*
 * Starts and stops the programs a pipeline test talks to, drives jobs through text requests, and
 * writes the inputs for simulated disk faults. Each fixture starts its child in the constructor
 * and notes in ok_ whether it came up in time, so a test checks ok() before using it. Jobs run in
 * a fixed order: runJob() sends set, then start, then waitFinal() polls status until the job ends.
 * The socket paths are fixed, so fixtures that share one /tmp also share these names.
 */
#include "support/Rig.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <fstream>
#include <thread>

namespace tvxtest {

namespace {
const char kEmuSocket[] = "/tmp/tvxStorageEmu.sock";
const char kServiceSocket[] = "/tmp/tvxSyncSvc.sock";
const char kLogPath[] = "/tmp/tovrex.log";
const auto kStartBound = std::chrono::milliseconds(5000);

bool isFinal(const std::string& name) { return name == "Completed" || name == "Failed" || name == "Aborted"; }
}  // namespace

StorageEmu::StorageEmu(const std::vector<std::string>& exports, const std::vector<std::string>& options,
                       const std::string& logDir)
{
    std::vector<std::string> argv{binPath("tvxStorageEmu")};
    for (const auto& e : exports) {
        argv.push_back("--export");
        argv.push_back(e);
    }
    argv.insert(argv.end(), options.begin(), options.end());
    std::string out = logDir.empty() ? "" : logDir + "/emu.out";
    std::string err = logDir.empty() ? "" : logDir + "/emu.err";
    // start() is false only when fork fails. A program that cannot run or gives up early shows as
    // a socket that does not appear or a child that no longer runs.
    ok_ = child_.start(argv, out, err) && waitForPath(kEmuSocket, kStartBound) && child_.running();
}

StorageEmu::~StorageEmu() { kill(); }

// Stops the process before removing the socket: one ended by SIGKILL cannot clean up after itself.
// The destructor calls this again after an explicit kill().
void StorageEmu::kill()
{
    child_.stop();
    unlink(kEmuSocket);
}

Service::Service(const std::string& program, const std::vector<std::string>& env, const std::string& stderrPath)
{
    // A socket left by an earlier service would satisfy waitForPath() before the new one listens.
    unlink(kServiceSocket);
    ok_ = child_.start({binPath(program)}, "", stderrPath, env) && waitForPath(kServiceSocket, kStartBound) &&
          child_.running();
}

Service::~Service() { child_.stop(); }

std::string waitStatus(const std::string& name, std::chrono::milliseconds bound)
{
    std::string text = waitField("Status", name, bound);
    if (text.empty()) ADD_FAILURE() << "status did not become " << name << "; last status:\n" << request("status");
    return text;
}

std::string waitField(const std::string& key, const std::string& value, std::chrono::milliseconds bound)
{
    auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        std::string text = request("status");
        if (field(text, key) == value) return text;
        // Checked after the comparison, so even a bound of zero makes one request.
        if (std::chrono::steady_clock::now() >= deadline) return "";
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Returns for Failed and Aborted as well as Completed, so the caller still has to look at Status.
std::string waitFinal(std::chrono::milliseconds bound)
{
    auto deadline = std::chrono::steady_clock::now() + bound;
    std::string text;
    for (;;) {
        text = request("status");
        if (isFinal(field(text, "Status"))) return text;
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "job did not end; last status:\n" << text;
    return "";
}

std::string runJob(const std::string& setArgs, std::chrono::milliseconds bound)
{
    // An empty reply means the command was accepted. Any other text is recorded as a test failure,
    // and start is not sent after a rejected set.
    std::string reply = request("set " + setArgs);
    if (!reply.empty()) {
        ADD_FAILURE() << "set " << setArgs << " -> " << reply;
        return "";
    }
    reply = request("start");
    if (!reply.empty()) {
        ADD_FAILURE() << "start -> " << reply;
        return "";
    }
    return waitFinal(bound);
}

void enableLog() { writeFile(kLogPath, ""); }

std::string logText() { return readFile(kLogPath); }

NbdFile::NbdFile(const std::string& dir, const std::vector<std::string>& nbdkitArgs)
{
    mount_ = dir + "/nbd";
    path_ = mount_ + "/disk";
    std::string pidFile = dir + "/nbdfuse.pid";
    mkdir(mount_.c_str(), 0755);
    // The brackets are arguments of their own: nbdfuse runs the command between them as its NBD
    // server.
    std::vector<std::string> argv{"/usr/bin/nbdfuse", "-P", pidFile, path_, "[", "nbdkit", "--exit-with-parent"};
    argv.insert(argv.end(), nbdkitArgs.begin(), nbdkitArgs.end());
    argv.push_back("]");
    // A failed fork leaves ok_ false without recording a test failure.
    if (!child_.start(argv, dir + "/nbdfuse.out", dir + "/nbdfuse.err")) return;
    auto deadline = std::chrono::steady_clock::now() + kStartBound;
    while (std::chrono::steady_clock::now() < deadline) {
        struct stat st;
        // Both are needed: nbdfuse writes the pid file when it is ready, and stat() proves that
        // the file can be reached through the mount.
        if (!readFile(pidFile).empty() && stat(path_.c_str(), &st) == 0) {
            ok_ = true;
            return;
        }
        if (!child_.running()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "nbdfuse did not come up: " << readFile(dir + "/nbdfuse.err");
}

NbdFile::~NbdFile()
{
    // Loop devices over the file must be gone first (they pin it).
    shell("fusermount3 -u '" + mount_ + "' 2>/dev/null");
    rmdir(mount_.c_str());
    // Unmounting makes nbdfuse exit by itself; stop() is for when it does not within 5 s.
    if (!child_.waitExit(std::chrono::milliseconds(5000))) child_.stop();
}

bool nbdHold(const std::string& controlSocket, bool hold, std::chrono::milliseconds bound)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", controlSocket.c_str());
    char command = hold ? 'p' : 'r';
    char answer = 0;
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
              send(fd, &command, 1, MSG_NOSIGNAL) == 1;
    if (ok) {
        // The filter answers in capitals once the command has taken effect.
        pollfd p{fd, POLLIN, 0};
        // The bound covers the wait for the answer. A time-out, a closed connection (read gives 0)
        // and a wrong letter all return false.
        ok = poll(&p, 1, static_cast<int>(bound.count())) == 1 && read(fd, &answer, 1) == 1 &&
             answer == (hold ? 'P' : 'R');
    }
    close(fd);
    return ok;
}

bool haveNbdFuse()
{
    return geteuid() == 0 && access("/dev/fuse", R_OK | W_OK) == 0 && access("/usr/bin/nbdfuse", X_OK) == 0 &&
           access("/usr/bin/nbdkit", X_OK) == 0;
}

// Example: size 0x100000, badStart 0x10000 and badLength 0x2000 give "0x0 0x10000 +", "0x10000
// 0x2000 -" and "0x12000 0xee000 +". A good part of length zero at either end gets no line.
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

// nbdkit passes the method as $1, the count as $3 and the offset as $4. With a bad range of 4096
// to 8192, 4096 bytes at offset 0 end at 4096 and pass, while the same count at 2048 overlaps and
// fails. A refused write first drains its data from standard input. Exit status 2 tells nbdkit
// that a method is not implemented. The image path stands in single quotes and must not contain
// one.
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
    // Closed before it can be run: the text must be flushed, and Linux refuses to execute a file
    // still open for writing.
    out.close();
    chmod(path.c_str(), 0755);
}

}  // namespace tvxtest
