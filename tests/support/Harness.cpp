#include "support/Harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace tvxtest {

namespace {
bool g_tmpIsolated = false;
using Clock = std::chrono::steady_clock;
}  // namespace

bool inCi()
{
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::strcmp(ci, "true") == 0;
}

void isolateTmp()
{
    if (geteuid() != 0) return;
    if (unshare(CLONE_NEWNS) != 0) {
        std::perror("unshare(CLONE_NEWNS)");
        return;
    }
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0) {
        std::perror("private /tmp");
        return;
    }
    g_tmpIsolated = true;
}

bool tmpIsolated() { return g_tmpIsolated; }

std::string binPath(const std::string& name) { return std::string(TVX_BIN_DIR) + "/" + name; }

Child::~Child()
{
    if (pid_ > 0 && !reaped_) stop();
}

bool Child::start(const std::vector<std::string>& argv, const std::string& stdoutPath,
                  const std::string& stderrPath, const std::vector<std::string>& env)
{
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // The environment is built before fork: the child only execs.
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e) {
        const char* eq = std::strchr(*e, '=');
        size_t nameLen = eq != nullptr ? static_cast<size_t>(eq - *e) + 1 : std::strlen(*e);
        bool replaced = false;
        for (const auto& v : env) replaced = replaced || v.compare(0, nameLen, *e, nameLen) == 0;
        if (!replaced) envp.push_back(*e);
    }
    for (const auto& v : env) envp.push_back(const_cast<char*>(v.c_str()));
    envp.push_back(nullptr);
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) _exit(127);
        if (!stdoutPath.empty()) {
            int fd = open(stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd >= 0) dup2(fd, 1);
        }
        if (!stderrPath.empty()) {
            int fd = open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd >= 0) dup2(fd, 2);
        }
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    pid_ = pid;
    reaped_ = false;
    return true;
}

bool Child::running()
{
    if (pid_ <= 0 || reaped_) return false;
    int st;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
        reaped_ = true;
        status_ = st;
        return false;
    }
    return true;
}

void Child::signal(int sig)
{
    if (running()) ::kill(pid_, sig);
}

bool Child::waitExit(std::chrono::milliseconds bound, int* status)
{
    auto deadline = Clock::now() + bound;
    while (running()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (pid_ <= 0) return false;
    if (status) *status = status_;
    return true;
}

int Child::stop()
{
    if (pid_ <= 0) return 0;
    signal(SIGTERM);
    if (!waitExit(std::chrono::milliseconds(5000))) {
        signal(SIGKILL);
        waitExit(std::chrono::milliseconds(5000));
    }
    return status_;
}

bool waitForPath(const std::string& path, std::chrono::milliseconds bound)
{
    auto deadline = Clock::now() + bound;
    struct stat st;
    while (lstat(path.c_str(), &st) != 0) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

int countEntries(const std::string& dir)
{
    int n = 0;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

int settledCount(const std::string& dir, int expected, std::chrono::milliseconds bound)
{
    auto deadline = Clock::now() + bound;
    int n;
    while ((n = countEntries(dir)) != expected && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return n;
}

std::string request(const std::string& req, std::chrono::milliseconds bound, const std::string& socketPath)
{
    auto deadline = Clock::now() + bound;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        ADD_FAILURE() << "socket: " << std::strerror(errno);
        return "";
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socketPath.c_str());
    // The service serves one connection at a time with a backlog of one, so
    // a connect may be refused for a moment while it is busy.
    while (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if ((errno != EAGAIN && errno != ECONNREFUSED && errno != ENOENT) || Clock::now() >= deadline) {
            ADD_FAILURE() << "connect " << socketPath << ": " << std::strerror(errno);
            close(fd);
            return "";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!req.empty() && send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
        ADD_FAILURE() << "send: " << std::strerror(errno);
        close(fd);
        return "";
    }
    std::string reply;
    char buf[4096];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            ADD_FAILURE() << "no end of reply to '" << req << "' within the bound";
            break;
        }
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        reply.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return reply;
}

std::string field(const std::string& text, const std::string& key)
{
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, key.size() + 1, key + "=") == 0) return line.substr(key.size() + 1);
    }
    return "<no " + key + ">";
}

TempDir::TempDir()
{
    char tmpl[] = "/tmp/tvxtest.XXXXXX";
    char* p = mkdtemp(tmpl);
    if (p == nullptr) {
        ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
        return;
    }
    path_ = p;
}

TempDir::~TempDir()
{
    if (!path_.empty()) shell("rm -rf '" + path_ + "'");
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const std::string& path, const std::string& data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

std::string randomBytes(size_t n, unsigned seed)
{
    std::mt19937_64 rng(seed);
    std::string s(n, '\0');
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t v = rng();
        std::memcpy(&s[i], &v, 8);
    }
    for (; i < n; ++i) s[i] = static_cast<char>(rng());
    return s;
}

int shell(const std::string& cmd, std::string* out)
{
    FILE* f = popen(cmd.c_str(), "r");
    if (f == nullptr) return -1;
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    int st = pclose(f);
    if (out) *out = text;
    if (st == -1 || !WIFEXITED(st)) return -1;
    return WEXITSTATUS(st);
}

LoopDevice::LoopDevice(const std::string& image, bool readOnly)
{
    std::string out;
    if (shell(std::string("losetup -f --show ") + (readOnly ? "-r " : "") + "'" + image + "' 2>/dev/null", &out) == 0) {
        while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
        dev_ = out;
    }
}

LoopDevice::~LoopDevice()
{
    if (!dev_.empty()) shell("losetup -d '" + dev_ + "' 2>/dev/null");
}

bool haveLoopDevices()
{
    return geteuid() == 0 && access("/dev/loop-control", R_OK | W_OK) == 0;
}

namespace {

// One write of `text` to a cgroup control file; false when the kernel
// refused it.
bool writeControl(const std::string& path, const std::string& text)
{
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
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
    std::string dir = parent + "/tvxtest-" + std::to_string(getpid()) + "-" + std::to_string(serial++);
    if (mkdir(dir.c_str(), 0755) != 0) return;
    if (access((dir + "/pids.max").c_str(), W_OK) != 0) {
        rmdir(dir.c_str());
        return;
    }
    parent_ = parent;
    dir_ = dir;
}

PidsCgroup::~PidsCgroup()
{
    if (dir_.empty()) return;
    // A task that is exiting can keep the group busy for a moment.
    auto deadline = Clock::now() + std::chrono::milliseconds(5000);
    for (;;) {
        std::istringstream procs(readFile(dir_ + "/cgroup.procs"));
        std::string pid;
        while (procs >> pid) writeControl(parent_ + "/cgroup.procs", pid);
        if (rmdir(dir_.c_str()) == 0 || Clock::now() >= deadline) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool PidsCgroup::add(pid_t pid) { return writeControl(dir_ + "/cgroup.procs", std::to_string(pid)); }

long PidsCgroup::current() const
{
    std::istringstream in(readFile(dir_ + "/pids.current"));
    long n = -1;
    in >> n;
    return n;
}

bool PidsCgroup::setMax(long max) { return writeControl(dir_ + "/pids.max", max < 0 ? "max" : std::to_string(max)); }

PseudoTerminal::PseudoTerminal()
{
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
    slavePath_ = ptsname(master_);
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
    ssize_t n = ::read(master_, buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

}  // namespace tvxtest
