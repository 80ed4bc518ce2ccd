// The rooms of the build, checked on the executables themselves: the client
// carries no controller and no stage (it reaches the service only through
// the control socket), and the real service carries no code of the emulated
// SAN.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/Harness.h"

using namespace tvxtest;

namespace {

// The demangled symbols of a built executable, one per line.
std::string symbols(const std::string& program)
{
    std::string out;
    EXPECT_EQ(shell("nm -C '" + binPath(program) + "'", &out), 0) << program;
    return out;
}

// Lines of `text` that contain any of `words`.
std::vector<std::string> linesWith(const std::string& text, const std::vector<std::string>& words)
{
    std::vector<std::string> found;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        for (const std::string& w : words) {
            if (line.find(w) != std::string::npos) {
                found.push_back(line);
                break;
            }
        }
        start = end + 1;
    }
    return found;
}

TEST(Layering, ExecutablesCarryOnlyTheirOwnRooms)
{
    TVX_REQUIRE(shell("command -v nm >/dev/null") == 0, "nm (binutils)");
    const std::vector<std::string> service = {"Controller", "controller", "ReadLocalThread", "CompareThread",
                                              "ReadRemoteThread", "WriteLocalThread", "start_routine", "BufferQueue"};
    const std::vector<std::string> emulator = {"EmuSgDriver", "sgemu::", "storageemu::"};
    struct Case {
        const char* program;
        std::vector<std::string> forbidden;
    };
    std::vector<std::string> both = service;
    both.insert(both.end(), emulator.begin(), emulator.end());
    const Case cases[] = {
        {"tvxSyncCtl", both},
        {"tvxSyncCtlEmu", service},
        {"tvxSyncSvc", emulator},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        std::string syms = symbols(c.program);
        ASSERT_NE(syms.find("DigestQuery::getChecksumAhead"), std::string::npos) << "no symbols to judge";
        std::vector<std::string> stray = linesWith(syms, c.forbidden);
        EXPECT_TRUE(stray.empty()) << stray.size() << " symbols of another room, the first: " << stray.front();
    }
    // The check can see what it looks for.
    EXPECT_FALSE(linesWith(symbols("tvxSyncSvcEmu"), {"EmuSgDriver"}).empty());
    EXPECT_FALSE(linesWith(symbols("tvxSyncSvc"), {"Controller::execute"}).empty());
}

}  // namespace
