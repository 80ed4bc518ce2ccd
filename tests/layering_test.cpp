// The rooms of the build, checked on the executables themselves: the client
// carries no controller and no stage (it reaches the service only through
// the control socket), and the real service carries no code of the emulated
// SAN. And the client's layers, checked on its sources: the build finds a
// header only in the includer's own layer and those below it, which an
// include by a relative path would get round.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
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

// The client's folders, each a library that uses only those before it.
TEST(Layering, TheClientsIncludesRunOnlyDownwards)
{
    namespace fs = std::filesystem;
    const std::string root = std::string(TVX_SOURCE_DIR) + "/tools/tvxSyncCtl/";
    const std::vector<std::string> layers = {"base", "session", "disks", "sync", "cli"};
    std::map<std::string, size_t> layerOf;  // header name -> its layer
    for (size_t i = 0; i < layers.size(); ++i) {
        for (const fs::directory_entry& e : fs::directory_iterator(root + layers[i])) {
            if (e.path().extension() != ".h") continue;
            const std::string name = e.path().filename();
            EXPECT_EQ(layerOf.count(name), 0u) << name << " is in two layers: which one an include finds is luck";
            layerOf[name] = i;
        }
    }
    ASSERT_EQ(layerOf.count("Notes.h"), 1u) << "no headers found under " << root;
    const std::regex include("#include \"([^\"]+)\"");
    for (size_t i = 0; i < layers.size(); ++i) {
        for (const fs::directory_entry& e : fs::directory_iterator(root + layers[i])) {
            const std::string file = layers[i] + "/" + e.path().filename().string();
            const std::string text = readFile(e.path());
            for (std::sregex_iterator m(text.begin(), text.end(), include), end; m != end; ++m) {
                const std::string header = (*m)[1];
                EXPECT_EQ(header.find('/'), std::string::npos)
                    << file << " includes " << header << " by a path, round the layers' include directories";
                const auto found = layerOf.find(header);
                if (found != layerOf.end()) {
                    EXPECT_LE(found->second, i) << file << " includes " << header << " of the later layer "
                                                << layers[found->second];
                }
            }
        }
    }
}

}  // namespace
