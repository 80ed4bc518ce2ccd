// The bash completion of tvxSyncCtl (completion/tvxSyncCtl), driven as bash
// drives it at a Tab, with the built client: its commands, a command's
// options, and the pairs' files for --config.
#include <string>
#include <vector>

#include "support/Harness.h"

using namespace tvxtest;

namespace {

const char kBashCompletion[] = "/usr/share/bash-completion/bash_completion";

// What the completion offers for the command line `words` (the last one is
// the word being completed), one a line, sorted.
std::string completions(const std::vector<std::string>& words, const std::string& env = "")
{
    std::string line = "'" + binPath("tvxSyncCtl") + "'";
    for (const std::string& w : words) line += " '" + w + "'";
    std::string out;
    shell(env + " bash -c '. " + std::string(kBashCompletion) + "; . \"$0\"; " +
              "COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1)); COMP_LINE=\"$*\"; COMP_POINT=${#COMP_LINE}; "
              "_tvxSyncCtl; for w in \"${COMPREPLY[@]}\"; do echo \"$w\"; done | sort' '" +
              std::string(TVX_SOURCE_DIR) + "/completion/tvxSyncCtl' " + line,
          &out);
    return out;
}

TEST(Completion, CompletesCommandsOptionsAndThePairsFiles)
{
    TVX_REQUIRE(shell(std::string("test -r ") + kBashCompletion) == 0, "bash-completion");
    TempDir pairs;
    writeFile(pairs.file("data.conf"), "source = /dev/sdb\ndest = /dev/sda\n");
    writeFile(pairs.file("logs.conf"), "source = /dev/sdc\ndest = /dev/sdd\n");
    writeFile(pairs.file("notes.txt"), "");
    const std::string env = "TVXSYNC_CONFIG_DIR='" + pairs.path() + "'";
    struct Case {
        std::vector<std::string> words;
        std::string expect;
    } cases[] = {
        // The client's own commands and the service's.
        {{"sy"}, "sync\n"},
        {{"pa"}, "pairs\npause\n"},
        {{"re"}, "release\nreport\nresume\n"},
        {{"--ti"}, "--timeout\n"},
        // A command's options, after the client's own.
        {{"sync", "--ma"}, "--max-rate\n"},
        {{"--timeout", "5", "sync", "--ve"}, "--verify\n"},
        {{"pairs", "--"}, "--config-dir\n--help\n--json\n--metrics-file\n"},
        {{"watch", "--"}, "--help\n--json\n--quiet\n"},
        // A value is not an option.
        {{"sync", "--max-rate", ""}, ""},
        // The pairs' files, from the directory of the environment or of the line.
        {{"sync", "--config", ""}, pairs.file("data.conf") + "\n" + pairs.file("logs.conf") + "\n"},
        {{"--timeout", "5", "sync", "-q", "--config", ""}, pairs.file("data.conf") + "\n" + pairs.file("logs.conf") + "\n"},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const std::string& w : c.words) shown += w + " ";
        EXPECT_EQ(c.expect, completions(c.words, env)) << shown;
    }
    EXPECT_EQ(pairs.file("data.conf") + "\n" + pairs.file("logs.conf") + "\n",
              completions({"--config-dir", pairs.path(), "sync", "--config", ""}))
        << "the --config-dir of the line";
}

}  // namespace
