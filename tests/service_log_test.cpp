// The service's log outside its file: the copy of every line in systemd's
// journal when the service's standard error is the journal's stream, each
// line one record with its priority, also when the log file does not exist.
// And the client's reading of the file: the last cause line of its own job.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "JobLog.h"
#include "support/Client.h"
#include "support/Harness.h"
#include "support/Launchers.h"
#include "support/Paths.h"

using namespace tvxtest;

namespace {

// Everything that can be read from `fd` without waiting.
std::string drain(int fd)
{
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    return text;
}

}  // namespace

// The service's standard error is a FIFO that the test reads, and
// JOURNAL_STREAM names it (as systemd names the journal's stream) or another
// inode. A job that fails and one that completes run with no log file.
TEST(JournalTest, EveryLineGoesToTheJournalWithItsPriority)
{
    TVX_REQUIRE_PRIVATE_TMP();
    TempDir dir;
    writeFile(dir.file("src.img"), randomBytes(1 << 20, 1));
    writeFile(dir.file("dest.img"), randomBytes(1 << 20, 2));
    StorageEmu emu({dir.file("src.img")}, {}, dir.path());
    ASSERT_TRUE(emu.ok());
    const std::string stream = dir.file("stderr");
    ASSERT_EQ(mkfifo(stream.c_str(), 0600), 0);
    struct stat st;
    ASSERT_EQ(stat(stream.c_str(), &st), 0);
    const std::string journal = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    // A path with a line feed: the cause line that names it stays one line.
    const std::string missing = dir.file("no\nwhere.img");

    for (bool isJournal : {true, false}) {
        SCOPED_TRACE(isJournal ? "the journal" : "another stream");
        int reader = open(stream.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        {
            const std::string named = isJournal ? journal : std::to_string(st.st_dev) + ":" +
                                                                std::to_string(st.st_ino + 1);
            Service svc("tvxSyncSvcEmu", {"JOURNAL_STREAM=" + named}, stream);
            ASSERT_TRUE(svc.ok());
            EXPECT_EQ(field(runJob("--source " + dir.file("src.img") + " --dest " + missing + " --length 1M"),
                            "Status"),
                      "Failed");
            // release returns once every stage has ended: all lines are out.
            EXPECT_EQ(request("release"), "");
            EXPECT_EQ(field(runJob("--source " + dir.file("src.img") + " --dest " + dir.file("dest.img") +
                                   " --length 1M"),
                            "Status"),
                      "Completed");
            EXPECT_EQ(request("release"), "");
        }
        std::string records = drain(reader);
        close(reader);
        if (!isJournal) {
            EXPECT_EQ(records, "");
            continue;
        }
        EXPECT_EQ(records, "<6>Start sync!\n"
                           "<3>Failed to open destination disk!\n"
                           "<3>Job failed: cannot open destination disk " + dir.path() +
                               "/no\\x0Awhere.img for writing: No such file or directory (errno=2).\n"
                               "<6>Read Remote Thread exit because of noo-data buffer!\n"
                               "<6>Start sync!\n"
                               "<6>Read Remote Thread exit because of noo-data buffer!\n");
    }
    EXPECT_FALSE(waitForPath(kLogFile, std::chrono::milliseconds(0))) << "the log file was created";
}

// The log as the client finds it after its job, written around the mark it
// took before start: the job's lines are those after the mark up to the
// next job's "Start sync!", whatever happened to the file meanwhile.
TEST(JobLogTest, FindsTheLastCauseLineOfItsOwnJob)
{
    TVX_REQUIRE_PRIVATE_TMP();
    const std::string log = kLogFile;
    const std::string earlier = "Start sync!\nJob failed: an earlier job.\n";
    const std::string next = "Start sync!\nJob failed: the next job.\n";
    enum Change { Append, Create, Replace, Shorten, Fifo };
    struct Case {
        const char* name;
        Change change;
        std::string after;  // appended after the mark, or the new file's text
        std::string cause;
    } cases[] = {
        {"its lines follow an earlier job's", Append,
         "Start sync!\nJob failed: first.\nRead Remote Thread exit because of noo-data buffer!\n"
         "Job aborted: second.\n" + next,
         "Job aborted: second."},
        {"it left no cause", Append, "Start sync!\nRead Remote Thread exit because of noo-data buffer!\n" + next, ""},
        {"the log was made during the job", Create, "Job failed: made during.\n" + next, "Job failed: made during."},
        {"the log was replaced", Replace, "Job failed: replaced.\n" + next, "Job failed: replaced."},
        {"the log was cut shorter", Shorten, "Job failed: cut.\n", "Job failed: cut."},
        {"a FIFO was put in the log's place", Fifo, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unlink(log.c_str());
        if (c.change != Create) writeFile(log, earlier + std::string(c.change == Shorten ? 4096 : 0, 'x'));
        LogMark mark = markJobLog();
        switch (c.change) {
        case Append: writeFile(log, readFile(log) + c.after); break;
        case Create:
        case Shorten: writeFile(log, c.after); break;
        case Replace:
            writeFile(log + ".new", c.after);
            ASSERT_EQ(rename((log + ".new").c_str(), log.c_str()), 0);
            break;
        case Fifo:
            unlink(log.c_str());
            ASSERT_EQ(mkfifo(log.c_str(), 0600), 0);
            break;
        }
        EXPECT_EQ(lastCauseLine(mark), c.cause);
    }
    unlink(log.c_str());
}
