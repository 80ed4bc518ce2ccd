// tvx_benchctl: the benchmark's own client of the control socket
// (scripts/bench.sh).
//
//   tvx_benchctl status-load --rate N --out FILE
//       sends `status` N times a second on a fixed schedule until SIGTERM or
//       SIGINT, then writes each round trip in microseconds, one a line, to
//       FILE. A request whose turn has passed is sent at once; none is
//       skipped, so the rate holds on average.
//
//   tvx_benchctl rate-trace --interval-ms N --out FILE
//       sends `status` every N ms on a fixed schedule, from before the job
//       starts until it has ended (a final state, or Free or Ready again
//       after it ran: its client released it) or 600 s have passed, and
//       writes one line a reply to FILE: the times in nanoseconds of the
//       monotonic clock when the request was sent and when its reply had
//       arrived (the counter's value is of a moment between the two), the
//       state and ReadRemoteSize. Exits 1 when the job was not seen to end.
//   tvx_benchctl job SET-ARGUMENTS...
//       runs one job: `set` with the arguments (joined by spaces), `start`,
//       `status` until the job has ended, `release`. Prints
//       "seconds=S" (from just before `start` was sent until the reply
//       that showed the final state arrived) and then the final status.
//       The job is looked at often only when it is near its end, as its
//       pace so far predicts it (every 1 to 20 ms: a quarter of the time
//       predicted to be left), so that the time is exact to a millisecond
//       or two while the requests cost the service little. Exits 1 unless
//       the job Completed.
//   tvx_benchctl run COMMAND ARGS...
//       runs COMMAND (its output to /dev/null) and prints "WALL CPU": its
//       wall-clock seconds and its processor seconds (user + system, its
//       own and its children's). Exits 1 unless it exited 0.
//   tvx_benchctl cached [--every MS] PATH...
//       prints the bytes of the files or block devices PATH... that are in
//       the page cache now (mincore over a mapping of each). With --every,
//       samples them every MS milliseconds until SIGTERM or SIGINT and then
//       prints the largest sum seen and the last one: "PEAK LAST".
//   tvx_benchctl evict PATH...
//       empties the page cache of the files or block devices PATH... (and
//       only theirs): fsync, then POSIX_FADV_DONTNEED over the whole of
//       each. Exits 1 when one cannot be opened or synced.
//   tvx_benchctl damage --block N BLOCKS BYTES DEST
//       writes block k of BYTES (N bytes each) over block number k of the
//       list BLOCKS (one block number a line) of DEST, in place, and
//       fdatasync: the same blocks damaged again before every run. Exits 1
//       when BYTES is shorter than the list or a write fails.
//   tvx_benchctl report TARGETS MEASURED
//       prints the targets of the table TARGETS (bench/targets.md) with the
//       figures of MEASURED ("NAME VALUE" lines) and their verdicts
//       (TargetReport.h). Exits 1 when TARGETS cannot be read or parsed.
//
// One request per connection, as every client of the service: connect, write
// the request, read the reply until the service closes.
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "TargetReport.h"

namespace {

const char kSocket[] = "/tmp/tvxSyncSvc.sock";

volatile sig_atomic_t stopRequested = 0;

void onStop(int) { stopRequested = 1; }

// One request; the reply, or false when the service could not be reached.
bool request(const char* text, std::string* reply)
{
    int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    sockaddr_un addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, kSocket, sizeof kSocket);
    if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::send(s, text, std::strlen(text), MSG_NOSIGNAL) < 0) {
        ::close(s);
        return false;
    }
    reply->clear();
    char buf[2048];
    for (;;) {
        ssize_t n = ::read(s, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        reply->append(buf, static_cast<size_t>(n));
    }
    ::close(s);
    return true;
}

long long nowNs()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

int statusLoad(long rate, const char* out)
{
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = onStop;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);

    const long long period = 1000000000LL / rate;
    std::vector<long> micros;
    micros.reserve(1 << 16);
    std::string reply;
    long failures = 0;
    long long next = nowNs();
    while (!stopRequested) {
        long long wait = next - nowNs();
        if (wait > 0) {
            timespec t{static_cast<time_t>(wait / 1000000000LL), static_cast<long>(wait % 1000000000LL)};
            nanosleep(&t, nullptr);  // a signal ends it early; the loop looks again
            continue;
        }
        long long t0 = nowNs();
        if (request("status", &reply) && reply.compare(0, 7, "Status=") == 0) {
            micros.push_back(static_cast<long>((nowNs() - t0) / 1000));
        } else {
            ++failures;
        }
        next += period;
    }
    FILE* f = std::fopen(out, "w");
    if (f == nullptr) {
        std::perror(out);
        return 1;
    }
    for (long us : micros) std::fprintf(f, "%ld\n", us);
    std::fclose(f);
    if (failures > 0) {
        std::fprintf(stderr, "tvx_benchctl: %ld status requests got no status\n", failures);
        return 1;
    }
    return 0;
}

// The value of `key` in a status text ("" when it has none).
std::string field(const std::string& text, const char* key)
{
    const std::string prefix = std::string(key) + "=";
    size_t at = text.compare(0, prefix.size(), prefix) == 0 ? 0 : text.find("\n" + prefix);
    if (at == std::string::npos) return "";
    if (at > 0) ++at;
    at += prefix.size();
    return text.substr(at, text.find('\n', at) - at);
}

void sleepNs(long long ns)
{
    timespec t{static_cast<time_t>(ns / 1000000000LL), static_cast<long>(ns % 1000000000LL)};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

bool finalState(const std::string& state) { return state == "Completed" || state == "Failed" || state == "Aborted"; }

int rateTrace(long intervalMs, const char* out)
{
    FILE* f = std::fopen(out, "w");
    if (f == nullptr) {
        std::perror(out);
        return 1;
    }
    const long long period = intervalMs * 1000000LL;
    const long long deadline = nowNs() + 600 * 1000000000LL;
    bool ran = false, ended = false;
    std::string reply;
    for (long long next = nowNs(); !ended && nowNs() < deadline; next += period) {
        long long wait = next - nowNs();
        if (wait > 0) {
            timespec t{static_cast<time_t>(wait / 1000000000LL), static_cast<long>(wait % 1000000000LL)};
            while (nanosleep(&t, &t) != 0 && errno == EINTR) {
            }
        }
        const long long sent = nowNs();
        if (!request("status", &reply)) continue;
        const long long replied = nowNs();
        const std::string state = field(reply, "Status");
        if (state.empty()) continue;
        std::fprintf(f, "%lld %lld %s %s\n", sent, replied, state.c_str(), field(reply, "ReadRemoteSize").c_str());
        if (state == "Running" || state == "Paused") ran = true;
        ended = finalState(state) || (ran && (state == "Free" || state == "Ready"));
    }
    std::fclose(f);
    if (!ended) {
        std::fprintf(stderr, "tvx_benchctl: the job was not seen to end\n");
        return 1;
    }
    return 0;
}

int job(int argc, char** argv)
{
    std::string set = "set";
    for (int i = 0; i < argc; ++i) set += std::string(" ") + argv[i];
    std::string reply;
    if (!request(set.c_str(), &reply) || !reply.empty()) {
        std::fprintf(stderr, "tvx_benchctl: set refused: %s\n", reply.c_str());
        return 1;
    }
    const long long started = nowNs();
    if (!request("start", &reply) || !reply.empty()) {
        std::fprintf(stderr, "tvx_benchctl: start refused: %s\n", reply.c_str());
        request("release", &reply);
        return 1;
    }
    std::string status;
    for (;;) {
        if (!request("status", &status)) {
            std::fprintf(stderr, "tvx_benchctl: the service went away\n");
            return 1;
        }
        const long long now = nowNs();
        if (finalState(field(status, "Status"))) {
            std::printf("seconds=%.4f\n%s", static_cast<double>(now - started) / 1e9, status.c_str());
            break;
        }
        // A quarter of what the pace so far leaves, within [1 ms, 20 ms].
        const double done = std::strtod(field(status, "ReadLocalSize").c_str(), nullptr);
        const double length = std::strtod(field(status, "Length").c_str(), nullptr);
        const double elapsed = static_cast<double>(now - started);
        double left = done > 0 ? elapsed * (length - done) / done : 20e6 * 4;
        sleepNs(static_cast<long long>(std::min(20e6, std::max(1e6, left / 4))));
    }
    const bool completed = field(status, "Status") == "Completed";
    if (!request("release", &reply) || !reply.empty()) {
        std::fprintf(stderr, "tvx_benchctl: release refused: %s\n", reply.c_str());
        return 1;
    }
    return completed ? 0 : 1;
}

int run(char** argv)
{
    const long long started = nowNs();
    pid_t pid = fork();
    if (pid < 0) {
        std::perror("fork");
        return 1;
    }
    if (pid == 0) {
        int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0) {
            dup2(null, 1);
            dup2(null, 2);
        }
        execvp(argv[0], argv);
        _exit(127);
    }
    int status = 0;
    rusage use;
    while (wait4(pid, &status, 0, &use) < 0 && errno == EINTR) {
    }
    const long long ended = nowNs();
    auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    std::printf("%.4f %.4f\n", static_cast<double>(ended - started) / 1e9, secs(use.ru_utime) + secs(use.ru_stime));
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}

// The bytes of `path` in the page cache now, or -1 when it cannot be told.
long long cachedBytes(const char* path)
{
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    unsigned long long size = 0;
    if (::fstat(fd, &st) != 0 || (S_ISBLK(st.st_mode) ? ::ioctl(fd, BLKGETSIZE64, &size) != 0
                                                       : (size = static_cast<unsigned long long>(st.st_size), false))) {
        ::close(fd);
        return -1;
    }
    long long cached = 0;
    const long page = ::sysconf(_SC_PAGESIZE);
    if (size > 0) {
        void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
        if (map == MAP_FAILED) {
            ::close(fd);
            return -1;
        }
        std::vector<unsigned char> pages((size + page - 1) / page);
        if (::mincore(map, size, pages.data()) != 0) cached = -1;
        for (size_t i = 0; cached >= 0 && i < pages.size(); ++i) cached += (pages[i] & 1) ? page : 0;
        ::munmap(map, size);
    }
    ::close(fd);
    return cached;
}

long long cachedSum(char** paths, int n)
{
    long long sum = 0;
    for (int i = 0; i < n; ++i) {
        long long c = cachedBytes(paths[i]);
        if (c < 0) {
            std::fprintf(stderr, "tvx_benchctl: cannot tell what of %s is cached: %s\n", paths[i], std::strerror(errno));
            return -1;
        }
        sum += c;
    }
    return sum;
}

int cached(long everyMs, char** paths, int n)
{
    long long now = cachedSum(paths, n);
    if (now < 0) return 1;
    if (everyMs <= 0) {
        std::printf("%lld\n", now);
        return 0;
    }
    signal(SIGTERM, onStop);
    signal(SIGINT, onStop);
    long long peak = now;
    while (!stopRequested) {
        timespec pause = {everyMs / 1000, (everyMs % 1000) * 1000000};
        nanosleep(&pause, nullptr);
        now = cachedSum(paths, n);
        if (now < 0) return 1;
        if (now > peak) peak = now;
    }
    std::printf("%lld %lld\n", peak, now);
    return 0;
}

bool slurp(const char* path, std::string* text)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream all;
    all << in.rdbuf();
    *text = all.str();
    return true;
}

int evict(char** paths, int n)
{
    for (int i = 0; i < n; ++i) {
        int fd = ::open(paths[i], O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::fsync(fd) != 0) {
            std::fprintf(stderr, "tvx_benchctl: cannot sync %s: %s\n", paths[i], std::strerror(errno));
            if (fd >= 0) ::close(fd);
            return 1;
        }
        posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        ::close(fd);
    }
    return 0;
}

int damage(long block, const char* listPath, const char* bytesPath, const char* dest)
{
    std::string list, bytes;
    if (!slurp(listPath, &list) || !slurp(bytesPath, &bytes)) {
        std::fprintf(stderr, "tvx_benchctl: cannot read %s or %s\n", listPath, bytesPath);
        return 1;
    }
    int fd = ::open(dest, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        std::perror(dest);
        return 1;
    }
    std::istringstream in(list);
    long long number = 0;
    size_t k = 0;
    for (; in >> number; ++k) {
        const size_t at = k * static_cast<size_t>(block);
        if (at + static_cast<size_t>(block) > bytes.size()) {
            std::fprintf(stderr, "tvx_benchctl: %s holds fewer than %zu blocks\n", bytesPath, k + 1);
            ::close(fd);
            return 1;
        }
        if (::pwrite(fd, bytes.data() + at, static_cast<size_t>(block), number * block) != block) {
            std::fprintf(stderr, "tvx_benchctl: cannot write block %lld of %s: %s\n", number, dest, std::strerror(errno));
            ::close(fd);
            return 1;
        }
    }
    const bool synced = ::fdatasync(fd) == 0;
    ::close(fd);
    if (!synced) {
        std::fprintf(stderr, "tvx_benchctl: cannot sync %s: %s\n", dest, std::strerror(errno));
        return 1;
    }
    return 0;
}

int report(const char* targetsPath, const char* measuredPath)
{
    std::string table, measured, error;
    if (!slurp(targetsPath, &table)) {
        std::fprintf(stderr, "tvx_benchctl: cannot read %s\n", targetsPath);
        return 1;
    }
    std::vector<benchreport::Target> targets;
    if (!benchreport::parseTargets(table, &targets, &error)) {
        std::fprintf(stderr, "tvx_benchctl: %s: %s\n", targetsPath, error.c_str());
        return 1;
    }
    if (!slurp(measuredPath, &measured)) {
        std::fprintf(stderr, "tvx_benchctl: cannot read %s\n", measuredPath);
        return 1;
    }
    std::fputs(benchreport::report(targets, benchreport::parseMeasured(measured)).c_str(), stdout);
    return 0;
}

int usage()
{
    std::fprintf(stderr, "usage: tvx_benchctl status-load --rate N --out FILE\n"
                         "       tvx_benchctl rate-trace --interval-ms N --out FILE\n"
                         "       tvx_benchctl job SET-ARGUMENTS...\n"
                         "       tvx_benchctl run COMMAND ARGS...\n"
                         "       tvx_benchctl cached [--every MS] PATH...\n"
                         "       tvx_benchctl evict PATH...\n"
                         "       tvx_benchctl damage --block N BLOCKS BYTES DEST\n"
                         "       tvx_benchctl report TARGETS MEASURED\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 6 && std::strcmp(argv[1], "status-load") == 0 && std::strcmp(argv[2], "--rate") == 0 &&
        std::strcmp(argv[4], "--out") == 0) {
        long rate = std::strtol(argv[3], nullptr, 10);
        if (rate <= 0) return usage();
        return statusLoad(rate, argv[5]);
    }
    if (argc == 6 && std::strcmp(argv[1], "rate-trace") == 0 && std::strcmp(argv[2], "--interval-ms") == 0 &&
        std::strcmp(argv[4], "--out") == 0) {
        long interval = std::strtol(argv[3], nullptr, 10);
        if (interval <= 0) return usage();
        return rateTrace(interval, argv[5]);
    }
    if (argc >= 3 && std::strcmp(argv[1], "job") == 0) return job(argc - 2, argv + 2);
    if (argc >= 3 && std::strcmp(argv[1], "run") == 0) return run(argv + 2);
    if (argc >= 3 && std::strcmp(argv[1], "cached") == 0) {
        if (std::strcmp(argv[2], "--every") != 0) return cached(0, argv + 2, argc - 2);
        if (argc < 5) return usage();
        long every = std::strtol(argv[3], nullptr, 10);
        if (every <= 0) return usage();
        return cached(every, argv + 4, argc - 4);
    }
    if (argc >= 3 && std::strcmp(argv[1], "evict") == 0) return evict(argv + 2, argc - 2);
    if (argc == 7 && std::strcmp(argv[1], "damage") == 0 && std::strcmp(argv[2], "--block") == 0) {
        long block = std::strtol(argv[3], nullptr, 10);
        if (block <= 0) return usage();
        return damage(block, argv[4], argv[5], argv[6]);
    }
    if (argc == 4 && std::strcmp(argv[1], "report") == 0) return report(argv[2], argv[3]);
    return usage();
}
