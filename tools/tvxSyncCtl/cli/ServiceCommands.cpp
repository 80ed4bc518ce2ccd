#include "ServiceCommands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "ControlClient.h"
#include "GlobalOptions.h"
#include "HelpText.h"
#include "OptionTable.h"
#include "Output.h"
#include "Program.h"
#include "ServiceSession.h"

namespace {

// The options of the service's `set`, for its help: the client sends them
// as they are and parses none of them.
const OptionSpec kSetOptions[] = {
    {"source", 's', VALUE, "PATH", "source disk (the SAN disk)"},
    {"dest", 'd', VALUE, "PATH", "destination disk (the local disk)"},
    {"length", 'l', VALUE, "SIZE", "bytes to bring up to date"},
    {"block-size", 'b', VALUE, "SIZE", "bytes per block (default 64K)"},
    {"count", 'c', VALUE, "N", "number of block buffers (default 16)"},
    {"source-offset", 0, VALUE, "SIZE", "where the range starts on the source"},
    {"dest-offset", 0, VALUE, "SIZE", "where it starts on the destination"},
    {"align", 0, VALUE, "SIZE", "buffer alignment (default 512)"},
    {"microscan", 0, FLAG, nullptr,
     "compare block digests and copy only the blocks that differ (default: copy every block)"},
    {"max-rate", 0, VALUE, "RATE", "bytes read from the source per second at most (default 0: no limit)"},
};

// The service's commands, for the raw form's help.
struct ServiceCommand {
    const char* usage;
    const char* help;
    bool options;  // set's options and the note on their sizes follow
};

const ServiceCommand kServiceCommands[] = {
    {"set OPTION...", "describe a job (only while the service is Free):", true},
    {"start", "run the job", false},
    {"pause, resume", "hold the job, let it go on", false},
    {"abort", "stop the job", false},
    {"release", "drop an ended or unstarted job and restore the defaults", false},
    {"status", "state, parameters, byte counters, time, speeds, failed sectors (also rewrites /tmp/FailedSectors)",
     false},
    {"echo", "the job's parameters", false},
    {"report",
     "what the status does not show: the job's number, its bytes copied without a digest and failed digest "
     "commands, and how the last released job ended",
     false},
    {"help", "replies \"Help message\"", false},
    {"exit", "replies nothing; the service keeps running", false},
};

// The columns of the commands' lines, and of set's options beneath them.
const size_t kCommandColumn = 19;
const size_t kSetColumn = 44;

// True when a word after the command word asks for help: `COMMAND --help`
// never does the command. (No request of the service takes such a word:
// `set` would refuse it.)
bool asksForHelp(const std::vector<std::string>& words)
{
    return std::any_of(words.begin() + 1, words.end(), [](const std::string& w) { return w == "--help" || w == "-h"; });
}

// True when `reply` is the service refusing the request whose command word
// is `word`: one of its refusals, or "Help message" to a word it does not
// know.
bool isRefusal(const std::string& word, const std::string& reply)
{
    const std::optional<Refusal> refusal = refusalIn(reply);
    if (!refusal || *refusal == Refusal::OTHER) return false;
    return *refusal != Refusal::UNKNOWN_COMMAND || word != "help";
}

// True when `fd` is a terminal, a pipe or a socket: a reader there sees the
// reply as a line.
bool isStream(int fd)
{
    struct stat st;
    return isatty(fd) || (fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)));
}

}  // namespace

std::string serviceCommandsHelp()
{
    std::string out = kRawAbout;
    for (const ServiceCommand& c : kServiceCommands) {
        std::string head = std::string("  ") + c.usage;
        head += std::string(kCommandColumn - head.size(), ' ');
        out += head + wrap(c.help, kCommandColumn);
        if (!c.options) continue;
        out += optionLines(specsOf(kSetOptions), kCommandColumn, kSetColumn);
        out += std::string(kCommandColumn, ' ') + wrap(kSetSizeNote, kCommandColumn);
    }
    return out + "\nOptions of tvxSyncCtl (before COMMAND):\n" + globalOptionLines() + kRawTail;
}

int runServiceCommand(std::chrono::milliseconds bound, const std::vector<std::string>& words)
{
    if (asksForHelp(words)) return printHelp(std::string(kRawCommandUsage) + serviceCommandsHelp());
    std::string request;
    for (size_t i = 0; i < words.size(); ++i) {
        if (i > 0) request += ' ';
        request += words[i];
    }
    ControlClient client(kServiceSocketPath, bound);
    std::string reply, error;
    ControlClient::Outcome outcome = client.exchange(request, &reply, &error);
    if (outcome != ControlClient::OK) {
        std::fprintf(stderr, "%s: %s\n", kProgram, error.c_str());
        return outcome == ControlClient::TOO_LONG ? 2 : 1;
    }
    if (isRefusal(words[0], reply)) {
        std::fprintf(stderr, "%s\n", reply.c_str());
        return 1;
    }
    if (!reply.empty() && reply.back() != '\n' && isStream(STDOUT_FILENO)) reply += '\n';
    if (!writeStdout(reply)) {
        std::fprintf(stderr, "%s: cannot write the reply: %s\n", kProgram, std::strerror(errno));
        return 1;
    }
    return 0;
}
