// libFuzzer target: the request interpreter (Controller::execute), fed the
// way the socket loop feeds it, in every job state.
//
// Input: byte 0 chooses the state the harness first brings the controller
// to (Free, Ready, Running, Paused, Completed, Failed, Aborted, or Ready
// built from the defaults); the rest is split at NUL bytes into requests,
// each cut to 1023 bytes as the socket loop's one read would. After the
// requests the harness brings the controller back to Free (resume, abort,
// release) and its parameters back to the defaults, so every input starts
// alike; a job that cannot be ended within
// kBound is a hang and aborts the run.
//
// Give libFuzzer absolute paths (corpus, -artifact_prefix) outside /tmp:
// the harness changes its working directory and hides the machine's /tmp.
//
// Jobs really run here, so the harness keeps them away from every real
// device and file:
//  - the process has a private mount namespace with its own tmpfs /tmp
//    (the failed-sector file and the log stay inside), and works in an
//    empty directory of its own there;
//  - every '/' of a request becomes '_' before it runs, so each path a job
//    can name lies in that directory, where only the harness's two small
//    image files exist ("." and ".." are directories, which no stage can
//    use as a disk);
//  - the SCSI generic layer is a fake with one node, "/dev/sg0", that
//    matches every source and fails every digest command (the block is then
//    copied), and that can hold a command until the harness lets it go: a
//    Running job that stays Running;
//  - data areas come from an allocator with a budget of kBudget bytes per
//    input, so a request for huge buffers gets "Failed to allcate memory"
//    instead of exhausting the fuzzer's memory (this also drives the stages'
//    paths for a control buffer that cannot be allocated).
#include <fcntl.h>
#include <getopt.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Buffer.h"
#include "Controller.h"
#include "SgDriver.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::chrono::seconds kBound(10);
const size_t kBudget = 64u << 20;
const size_t kImageSize = 64u << 10;

// ---- The fake SCSI generic layer ----------------------------------------

class FakeSg : public SgDriver {
public:
    int open(const char* path, int flags) override
    {
        if (std::strncmp(path, "/dev/sg", 7) == 0) {
            // Node 0 only; a real descriptor so that close is a real close.
            return std::strcmp(path, "/dev/sg0") == 0 ? ::open("/dev/null", O_RDWR | O_CLOEXEC) : -1;
        }
        return ::open(path, flags);
    }
    int getIdLun(int, ScsiIdLun* idlun) override
    {
        std::memset(idlun, 0, sizeof *idlun);
        idlun->host = 6;
        return 0;
    }
    ssize_t write(int, const void*, size_t count) override { return static_cast<ssize_t>(count); }
    ssize_t read(int, void*, size_t) override
    {
        std::unique_lock<std::mutex> lock(mutex_);
        cond_.wait(lock, [this] { return !held_; });
        errno = EIO;
        return -1;
    }
    int close(int fd) override { return ::close(fd); }
    int setBlocking(int) override { return 0; }
    // No sysfs: the lookup scans the one node.
    int describe(int, DeviceFacts*) override { return 0; }
    std::vector<int> genericNodes() override { return {0}; }

    void hold(bool on)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            held_ = on;
        }
        cond_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable cond_;
    bool held_ = false;  // guarded by mutex_
};

FakeSg g_sg;

// ---- The allocator with a budget ----------------------------------------

std::atomic<size_t> g_allocated{0};
std::atomic<bool> g_unlimited{false};

void* budgetAllocate(size_t bytes)
{
    if (!g_unlimited.load()) {
        size_t before = g_allocated.fetch_add(bytes);
        if (before + bytes > kBudget || before + bytes < before) return nullptr;
    }
    return std::malloc(bytes);
}

// ---- Driving the controller ---------------------------------------------

// One request as the socket loop hands it over: at most 1023 bytes in a
// zeroed buffer, a reply buffer of 1024 bytes.
std::string run(const char* req, size_t len)
{
    char request[1024];
    std::memset(request, 0, sizeof request);
    std::memcpy(request, req, len < 1023 ? len : 1023);
    char response[1024];
    std::memset(response, 0x5a, sizeof response);
    int length = sizeof response;
    controller.execute(request, response, &length);
    if (length < 0 || length > 1024) std::abort();
    for (int i = length; i < 1024; ++i) {
        if (response[i] != '\0') std::abort();  // the rest of the buffer is zeroed
    }
    Controller::State s = controller.state.load();
    if (s < Controller::STATE_FREE || s > Controller::STATE_ABORTED) std::abort();
    return std::string(response, static_cast<size_t>(length));
}

std::string run(const std::string& req) { return run(req.data(), req.size()); }

void must(const std::string& req)
{
    std::string reply = run(req);
    if (!reply.empty()) {
        std::fprintf(stderr, "harness: '%s' -> '%s'\n", req.c_str(), reply.c_str());
        std::abort();
    }
}

bool isFinal(Controller::State s)
{
    return s == Controller::STATE_COMPLETED || s == Controller::STATE_FAILED || s == Controller::STATE_ABORTED;
}

void waitFor(Controller::State wanted)
{
    auto deadline = Clock::now() + kBound;
    while (controller.state.load() != wanted) {
        if (Clock::now() >= deadline) {
            std::fprintf(stderr, "harness: state %d, waiting for %d\n", controller.state.load(), wanted);
            std::abort();
        }
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
}

void writeImage(const char* name, char fill)
{
    int fd = ::open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) std::abort();
    std::string bytes(kImageSize, fill);
    if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
    ::close(fd);
}

const char kJob[] = "set -s src.img -d dest.img -l 64k -b 4k -c 4";

void enterState(unsigned which)
{
    switch (which % 8) {
    case 0: break;  // Free
    case 1: must(std::string(kJob) + " --microscan"); break;
    case 2:  // Running: the compare stage waits in a held command
    case 3:  // Paused
    case 6:  // Aborted
        g_sg.hold(true);
        must(std::string(kJob) + " --microscan");
        must("start");
        if (which % 8 == 3) must("pause");
        if (which % 8 == 6) {
            must("abort");
            g_sg.hold(false);
            waitFor(Controller::STATE_ABORTED);
        }
        break;
    case 4:
        must(kJob);
        must("start");
        waitFor(Controller::STATE_COMPLETED);
        break;
    case 5:
        must("set -s src.img -d missing.img -l 64k -b 4k -c 4");
        must("start");
        waitFor(Controller::STATE_FAILED);
        break;
    case 7: must("set"); break;  // Ready from the defaults: empty paths, length 0
    }
}

// Back to Free whatever the requests left: let held commands go, resume,
// abort, release until it is accepted.
void backToFree()
{
    g_unlimited = true;
    g_sg.hold(false);
    auto deadline = Clock::now() + kBound;
    bool aborted = false;
    for (;;) {
        Controller::State s = controller.state.load();
        if (s == Controller::STATE_FREE) break;
        if (s == Controller::STATE_PAUSED) {
            run("resume");
        } else if (s == Controller::STATE_RUNNING && !aborted) {
            aborted = run("abort").empty();
        } else if (s == Controller::STATE_READY || isFinal(s)) {
            std::string reply = run("release");
            if (!reply.empty() && reply != "Job is still stopping, please release it later!") {
                std::fprintf(stderr, "harness: release -> '%s'\n", reply.c_str());
                std::abort();
            }
        }
        if (Clock::now() >= deadline) {
            std::fprintf(stderr, "harness: the job did not end (state %d)\n", s);
            std::abort();
        }
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    // A refused set leaves the values it parsed; a release restores the
    // defaults, so build a job of valid values and release it.
    must("set -s - -d - -l 0 -b 512 -c 1 --align 512 --source-offset 0 --dest-offset 0");
    must("release");
    g_allocated = 0;
    g_unlimited = false;
}

}  // namespace

// This program's SCSI generic layer is the fake.
SgDriver& defaultSgDriver() { return g_sg; }

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // A private /tmp (needs root, like the service) and an empty working
    // directory in it.
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0) {
        std::perror("execute_fuzzer: a private /tmp (run as root)");
        std::exit(1);
    }
    char dir[] = "/tmp/execute-fuzzer.XXXXXX";
    if (mkdtemp(dir) == nullptr || chdir(dir) != 0) std::abort();
    opterr = 0;  // getopt's own complaints would flood the fuzzer's output
    Buffer::allocate = budgetAllocate;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    writeImage("src.img", 's');
    writeImage("dest.img", 'd');
    enterState(data[0]);

    std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    for (char& c : rest) {
        if (c == '/') c = '_';
    }
    size_t at = 0;
    while (at <= rest.size()) {
        size_t end = rest.find('\0', at);
        if (end == std::string::npos) end = rest.size();
        run(rest.data() + at, end - at);
        at = end + 1;
    }

    backToFree();
    return 0;
}
