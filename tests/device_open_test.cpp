// openDevice, the stages' one way to open a device: it never waits in open
// (a FIFO without a peer), takes only regular files and block devices (and
// directories, whose reads then fail as the stages report them), hands
// those back in blocking mode, and says why it refused the others in the
// words of a cause line.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "DeviceIo.h"
#include "support/Harness.h"
#include "support/Processes.h"

using namespace tvxtest;

TEST(OpenDeviceTest, OpensOnlyDisksAndNeverWaits)
{
    TempDir dir;
    writeFile(dir.file("image"), std::string(4096, 'x'));
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    struct Case {
        std::string path;
        int flags;
        std::string cause;  // "" when it opens
    } cases[] = {
        {dir.file("image"), O_RDONLY, ""},
        {dir.file("image"), O_WRONLY, ""},
        // Nobody has the FIFO open: a blocking open would wait for ever.
        {dir.file("fifo"), O_RDONLY, "disk D is a FIFO, not a block device or a regular file"},
        {dir.file("fifo"), O_WRONLY, "cannot open disk D for writing: No such device or address (errno=6)"},
        {dir.path(), O_RDONLY, ""},
        {dir.path(), O_WRONLY, "cannot open disk D for writing: Is a directory (errno=21)"},
        {"/dev/null", O_WRONLY, "disk D is a character device, not a block device or a regular file"},
        {dir.file("missing"), O_RDONLY, "cannot open disk D for reading: No such file or directory (errno=2)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // In a child, so that an open that waits ends the child, not the test.
        int result = runInChild(
            [&c] {
                std::string cause = "(unset)";
                int fd = openDevice(c.path, c.flags, "disk D", &cause);
                if (fd < 0) {
                    if (cause == c.cause) return 0;
                    std::fprintf(stderr, "cause: %s\n", cause.c_str());
                    return c.cause.empty() ? 2 : 3;
                }
                int flags = fcntl(fd, F_GETFL);
                ::close(fd);
                if (!c.cause.empty()) return 1;
                if ((flags & O_ACCMODE) != c.flags) return 4;
                return (flags & O_NONBLOCK) != 0 ? 5 : 0;
            },
            std::chrono::milliseconds(10000), false);
        EXPECT_EQ(result, 0) << "-1: it waited; 1: opened; 2: refused; 3: another cause; 4: another mode; "
                                "5: left non-blocking";
    }
}
