// The service under load and after a crash: hundreds of clients connecting
// at once against its backlog of one while a job runs, and a service killed
// with SIGKILL in the middle of a job, started again and given the same job.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/Client.h"
#include "support/Harness.h"
#include "support/Launchers.h"
#include "support/Paths.h"

using namespace tvxtest;
using std::chrono::milliseconds;

namespace {

using Clock = std::chrono::steady_clock;

// What one client asked and got.
struct Outcome {
    int served = 0;
    int refused = 0;  // a clean refusal at connect: EAGAIN or ECONNREFUSED
    std::vector<std::string> problems;
};

// `count` clients opened at once without waiting (non-blocking connects),
// each sending one of `requests`; then every connected one reads its reply
// until the service closes, all within `bound`.
void burst(int count, const std::vector<std::string>& requests, milliseconds bound, Outcome* out)
{
    struct Client {
        int fd;
        std::string req, reply;
        bool done;
    };
    std::vector<Client> clients;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", kControlSocket);
    for (int i = 0; i < count; ++i) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            out->problems.push_back(std::string("socket: ") + std::strerror(errno));
            continue;
        }
        const std::string& req = requests[static_cast<size_t>(i) % requests.size()];
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            int e = errno;
            close(fd);
            if (e == EAGAIN || e == ECONNREFUSED) {
                out->refused++;
            } else {
                out->problems.push_back(std::string("connect: ") + std::strerror(e));
            }
            continue;
        }
        if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
            out->problems.push_back(std::string("send: ") + std::strerror(errno));
            close(fd);
            continue;
        }
        clients.push_back({fd, req, "", false});
    }
    auto deadline = Clock::now() + bound;
    size_t open = clients.size();
    while (open > 0 && Clock::now() < deadline) {
        std::vector<pollfd> fds;
        std::vector<size_t> which;
        for (size_t i = 0; i < clients.size(); ++i) {
            if (!clients[i].done) {
                fds.push_back({clients[i].fd, POLLIN, 0});
                which.push_back(i);
            }
        }
        if (poll(fds.data(), fds.size(), 100) <= 0) continue;
        for (size_t k = 0; k < fds.size(); ++k) {
            if (fds[k].revents == 0) continue;
            Client& c = clients[which[k]];
            char buf[2048];
            ssize_t n = read(c.fd, buf, sizeof buf);
            if (n > 0) {
                c.reply.append(buf, static_cast<size_t>(n));
                continue;
            }
            if (n < 0 && errno == EAGAIN) continue;
            c.done = true;
            --open;
        }
    }
    for (Client& c : clients) {
        close(c.fd);
        if (!c.done) {
            out->problems.push_back("no end of reply to '" + c.req + "' within the bound");
            continue;
        }
        out->served++;
        bool ok;
        if (c.req == "status") {
            ok = c.reply.compare(0, 7, "Status=") == 0 && c.reply.find("\nFailedSectorCount=0\n") != std::string::npos;
        } else if (c.req == "echo") {
            ok = c.reply.compare(0, 11, "SourceDisk=") == 0;
        } else if (c.req == "pause" || c.req == "resume") {
            ok = c.reply.empty() || c.reply == "Incorrect state";
        } else {
            ok = c.reply == "Help message";
        }
        if (!ok) out->problems.push_back("'" + c.req + "' -> '" + c.reply + "'");
    }
}

}  // namespace

TEST(LoadTest, HundredsOfConcurrentClientsGetAReplyOrACleanRefusal)
{
    TVX_REQUIRE_PRIVATE_TMP();
    TempDir dir;
    const size_t length = 8 << 20;
    std::string source = randomBytes(length, 1);
    writeFile(dir.file("src.img"), source);
    writeFile(dir.file("dest.img"), source.substr(0, length / 2) + randomBytes(length / 2, 2));
    // Slow digests keep the job running while the clients come.
    StorageEmu emu({dir.file("src.img")}, {"--delay-ms", "30"}, dir.path());
    ASSERT_TRUE(emu.ok());
    Service svc;
    ASSERT_TRUE(svc.ok());
    const std::string proc = "/proc/" + std::to_string(svc.child().pid());
    // A job first, so that whatever the process starts once (a sanitizer's
    // own thread) is counted in the baseline.
    ASSERT_EQ(field(runJob("--source " + dir.file("src.img") + " --dest " + dir.file("dest.img") + " --length 0"),
                    "Status"),
              "Completed");
    ASSERT_EQ(request("release"), "");
    const int fdsBefore = countEntries(proc + "/fd");
    const int threadsBefore = countEntries(proc + "/task");

    ASSERT_EQ(request("set --source " + dir.file("src.img") + " --dest " + dir.file("dest.img") +
                      " --length 8M -b 4k -c 16 --microscan"),
              "");
    ASSERT_EQ(request("start"), "");

    // 8 threads, each opening 60 clients at once, three rounds: 1440
    // connects, hundreds of them at the same moment.
    const std::vector<std::string> requests = {"status", "echo", "help", "pause", "status", "resume", "bogus"};
    Outcome total;
    std::mutex totalMutex;
    for (int round = 0; round < 3; ++round) {
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([&] {
                Outcome o;
                burst(60, requests, milliseconds(60000), &o);
                std::lock_guard<std::mutex> lock(totalMutex);
                total.served += o.served;
                total.refused += o.refused;
                total.problems.insert(total.problems.end(), o.problems.begin(), o.problems.end());
            });
        }
        for (auto& th : threads) th.join();
    }
    for (size_t i = 0; i < total.problems.size() && i < 20; ++i) ADD_FAILURE() << total.problems[i];
    EXPECT_EQ(total.served + total.refused, 3 * 8 * 60);
    EXPECT_GT(total.served, 0);
    RecordProperty("clients_served", total.served);
    RecordProperty("clients_refused", total.refused);
    std::printf("clients: %d served, %d refused at connect\n", total.served, total.refused);

    // The service goes on serving: the job, paused or not by the crowd, is
    // resumed and completes correctly.
    request("resume");
    std::string status = waitFinal(milliseconds(120000));
    EXPECT_EQ(field(status, "Status"), "Completed") << status;
    EXPECT_TRUE(readFile(dir.file("dest.img")) == source) << "destination differs from the source";
    EXPECT_EQ(request("release"), "");
    EXPECT_EQ(countEntries(proc + "/fd"), fdsBefore) << "the service kept descriptors of its clients";
    EXPECT_EQ(settledCount(proc + "/task", threadsBefore), threadsBefore) << "a thread was left behind";
}

// SIGKILL in the middle of a job leaves the socket file, the partly updated
// destination (every block the old one or the source's) and the service's
// other files in /tmp; a new service starts over the stale socket, knows
// nothing of the old job, and the same job then completes.
TEST(CrashTest, ServiceKilledMidJobRestartsAndTheSameJobCompletes)
{
    TVX_REQUIRE_PRIVATE_TMP();
    TempDir dir;
    const size_t block = 4096, length = 8 << 20, destOffset = 1 << 20, destSize = 10 << 20;
    std::string source = randomBytes(length, 1);
    std::string before = randomBytes(destSize, 2);
    writeFile(dir.file("src.img"), source);
    writeFile(dir.file("dest.img"), before);
    StorageEmu emu({dir.file("src.img")}, {"--delay-ms", "100"}, dir.path());
    ASSERT_TRUE(emu.ok());
    enableLog();
    const std::string job = "set --source " + dir.file("src.img") + " --dest " + dir.file("dest.img") +
                            " --length 8M --dest-offset 1M -b 4k -c 16 --microscan";

    std::set<std::string> tmpBefore;
    {
        Service svc;
        ASSERT_TRUE(svc.ok());
        ASSERT_EQ(request(job), "");
        ASSERT_EQ(request("start"), "");
        waitForStatus(
            [](const std::string& s) {
                return std::strtoull(field(s, "WriteLocalSize").c_str(), nullptr, 10) >= 2 * (1 << 20);
            },
            std::chrono::seconds(30), "2 MiB written");
        ASSERT_EQ(field(request("status"), "Status"), "Running");
        svc.child().signal(SIGKILL);
        ASSERT_TRUE(svc.child().waitExit(milliseconds(5000)));
    }

    // What the crash left in /tmp: the service's own files and nothing else
    // (the test's directory and the emulator's socket are not the
    // service's).
    std::string listing;
    shell("ls -A /tmp", &listing);
    std::set<std::string> left;
    for (size_t at = 0, eol; at < listing.size(); at = eol + 1) {
        eol = listing.find('\n', at);
        std::string name = listing.substr(at, eol - at);
        std::string path = "/tmp/" + name;
        if (!name.empty() && path != dir.path() && path != kEmuSocket) left.insert(path);
    }
    EXPECT_EQ(left, (std::set<std::string>{kFailedSectorsFile, kLogFile, kControlSocket, kServiceLock}));
    // The partly updated destination: whole blocks, old or new, nothing
    // outside the range touched.
    std::string after = readFile(dir.file("dest.img"));
    ASSERT_EQ(after.size(), destSize);
    EXPECT_TRUE(after.compare(0, destOffset, before, 0, destOffset) == 0) << "written before the range";
    EXPECT_TRUE(after.compare(destOffset + length, std::string::npos, before, destOffset + length,
                              std::string::npos) == 0)
        << "written after the range";
    size_t updated = 0;
    for (size_t at = 0; at < length; at += block) {
        bool isNew = after.compare(destOffset + at, block, source, at, block) == 0;
        bool isOld = after.compare(destOffset + at, block, before, destOffset + at, block) == 0;
        EXPECT_TRUE(isNew || isOld) << "block " << at << " is neither";
        updated += isNew;
    }
    EXPECT_GT(updated, 0u);
    EXPECT_LT(updated, length / block);

    // Start again over the stale socket file.
    Service again;
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(field(request("status"), "Status"), "Free");
    std::string status = runJob(job.substr(4));
    EXPECT_EQ(field(status, "Status"), "Completed") << status;
    after = readFile(dir.file("dest.img"));
    EXPECT_TRUE(after.compare(destOffset, length, source) == 0) << "the range differs from the source";
    EXPECT_TRUE(after.compare(0, destOffset, before, 0, destOffset) == 0) << "written before the range";
    EXPECT_TRUE(after.compare(destOffset + length, std::string::npos, before, destOffset + length,
                              std::string::npos) == 0)
        << "written after the range";
    EXPECT_EQ(request("release"), "");
}
