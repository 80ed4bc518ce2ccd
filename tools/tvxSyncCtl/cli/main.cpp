// tvxSyncCtl: the command-line client of tvxSyncSvc. Its own commands (sync,
// watch, probe, status --json) drive and watch a job through the control
// socket; any other words go to the service as one request, whose reply is
// printed exactly (the raw form).
//
// Exit status of the raw form: 0 when the service answered the request, 1
// when it refused it (a refusal such as "Incorrect state", printed on
// standard error) or could not be reached, is not trusted or did not answer
// in time, 2 for a usage error or a request the service cannot take. sync,
// watch and probe: see kUsage.
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "ControlClient.h"
#include "Diff.h"
#include "HelpText.h"
#include "Job.h"
#include "Probe.h"
#include "ServiceSession.h"
#include "StatusText.h"
#include "Sync.h"
#include "SyncCommand.h"
#include "Version.h"
#include "Watch.h"

namespace {

const char kProgram[] = "tvxSyncCtl";
const std::chrono::milliseconds kDefaultBound(30000);
struct Options {
    std::chrono::milliseconds bound = kDefaultBound;
};

int usageError(const std::string& message, const std::string& command = "")
{
    if (!message.empty()) std::fprintf(stderr, "%s: %s\n", kProgram, message.c_str());
    if (command.empty()) {
        std::fprintf(stderr, "Usage: tvxSyncCtl [--timeout SECONDS] COMMAND [ARGUMENT...]\n"
                             "Try 'tvxSyncCtl --help' for the commands.\n");
    } else {
        std::fprintf(stderr, "Try 'tvxSyncCtl %s --help'.\n", command.c_str());
    }
    return 2;
}

// Writes all of `data` to standard output; false on a write error.
bool writeStdout(const std::string& data)
{
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(STDOUT_FILENO, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

int printHelp(const std::string& text) { return writeStdout(text) ? 0 : 1; }

int runHelp(const Options&, const std::vector<std::string>&)
{
    return printHelp(std::string(kUsageHead) + syncHelp() + "\n" + kWatchHelp + "\n" + kProbeHelp + "\n" +
                     kDiffHelp + "\n" + kStatusHelp + kRawHelp);
}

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

// The raw form: the words go to the service as one request and the reply is
// printed byte for byte. On a terminal, a pipe or a socket a reply that does
// not end in a line feed gets one, so that the shell's prompt (or the
// reader's next line) starts on its own line; into a file the bytes go
// unchanged, and an empty reply prints nothing. A refusal goes to standard
// error and the exit status is 1.
int runRaw(const Options& options, const std::vector<std::string>& words)
{
    if (asksForHelp(words)) return printHelp(std::string(kRawCommandUsage) + kRawHelp);
    std::string request;
    for (size_t i = 0; i < words.size(); ++i) {
        if (i > 0) request += ' ';
        request += words[i];
    }
    ControlClient client(kServiceSocketPath, options.bound);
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

// The options of one of the client's own commands, parsed with getopt_long
// over the command's words (the command word stands where a program name
// would). getopt_long reports a bad option itself, as "tvxSyncCtl COMMAND:
// ...".
class CommandLine {
public:
    CommandLine(const std::vector<std::string>& words) : label_(std::string(kProgram) + " " + words[0])
    {
        args_.push_back(&label_[0]);
        for (size_t i = 1; i < words.size(); ++i) {
            copies_.push_back(words[i]);
        }
        for (std::string& c : copies_) args_.push_back(&c[0]);
        args_.push_back(nullptr);
        optind = 0;
    }
    int next(const char* shortOptions, const option* longOptions)
    {
        return getopt_long(static_cast<int>(args_.size()) - 1, args_.data(), shortOptions, longOptions, nullptr);
    }
    // The words left after the options.
    bool hasOperands() const { return optind < static_cast<int>(args_.size()) - 1; }
    std::string operand() const { return args_[static_cast<size_t>(optind)]; }

private:
    std::string label_;
    std::vector<std::string> copies_;
    std::vector<char*> args_;
};

enum LongOnly { OPT_SOURCE_OFFSET = 256, OPT_DEST_OFFSET, OPT_JSON };

int runSyncCommand(const Options& options, const std::vector<std::string>& words)
{
    SyncOptions o;
    o.bound = options.bound;
    std::string message;
    switch (parseSyncCommand(words, &o, &message)) {
    case SYNC_HELP: return printHelp(syncHelp());
    case SYNC_USAGE_ERROR: return usageError(message, "sync");
    case SYNC_RUN: break;
    }
    return runSync(o);
}

int runWatchCommand(const Options& options, const std::vector<std::string>& words)
{
    static const option longOptions[] = {
        {"quiet", no_argument, nullptr, 'q'},
        {"json", no_argument, nullptr, OPT_JSON},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    WatchOptions o;
    o.bound = options.bound;
    CommandLine line(words);
    int c;
    while ((c = line.next("qh", longOptions)) != -1) {
        switch (c) {
        case 'q': o.quiet = true; break;
        case OPT_JSON: o.json = true; break;
        case 'h': return printHelp(kWatchHelp);
        default: return usageError("", "watch");
        }
    }
    if (line.hasOperands()) return usageError("unexpected argument '" + line.operand() + "'", "watch");
    return runWatch(o);
}

int runProbeCommand(const Options&, const std::vector<std::string>& words)
{
    static const option longOptions[] = {
        {"source", required_argument, nullptr, 's'},
        {"block-size", required_argument, nullptr, 'b'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    ProbeOptions o;
    bool haveSource = false;
    std::string message;
    CommandLine line(words);
    int c;
    while ((c = line.next("s:b:h", longOptions)) != -1) {
        switch (c) {
        case 's': o.source = optarg; haveSource = true; break;
        case 'b':
            if (!size32Option("--block-size", optarg, &o.blockSize, &message)) return usageError(message, "probe");
            break;
        case 'h': return printHelp(kProbeHelp);
        default: return usageError("", "probe");
        }
    }
    if (line.hasOperands()) return usageError("unexpected argument '" + line.operand() + "'", "probe");
    if (!haveSource) return usageError("probe needs --source", "probe");
    std::fflush(stdout);
    return runProbe(o, stdout, stderr);
}

int runDiffCommand(const Options& options, const std::vector<std::string>& words)
{
    static const option longOptions[] = {
        {"source", required_argument, nullptr, 's'},
        {"dest", required_argument, nullptr, 'd'},
        {"length", required_argument, nullptr, 'l'},
        {"block-size", required_argument, nullptr, 'b'},
        {"source-offset", required_argument, nullptr, OPT_SOURCE_OFFSET},
        {"dest-offset", required_argument, nullptr, OPT_DEST_OFFSET},
        {"quiet", no_argument, nullptr, 'q'},
        {"json", no_argument, nullptr, OPT_JSON},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    DiffOptions o;
    o.bound = std::min(options.bound, std::chrono::milliseconds(2000));
    bool haveSource = false, haveDest = false;
    std::string message;
    CommandLine line(words);
    int c;
    while ((c = line.next("s:d:l:b:qh", longOptions)) != -1) {
        bool ok = true;
        switch (c) {
        case 's': o.range.source = optarg; haveSource = true; break;
        case 'd': o.range.dest = optarg; haveDest = true; break;
        case 'l': ok = sizeOption("--length", optarg, &o.range.length, &message); o.lengthGiven = true; break;
        case 'b': ok = size32Option("--block-size", optarg, &o.range.blockSize, &message); break;
        case OPT_SOURCE_OFFSET: ok = sizeOption("--source-offset", optarg, &o.range.sourceOffset, &message); break;
        case OPT_DEST_OFFSET: ok = sizeOption("--dest-offset", optarg, &o.range.destOffset, &message); break;
        case 'q': o.quiet = true; break;
        case OPT_JSON: o.json = true; break;
        case 'h': return printHelp(kDiffHelp);
        default: return usageError("", "diff");
        }
        if (!ok) return usageError(message, "diff");
    }
    if (line.hasOperands()) return usageError("unexpected argument '" + line.operand() + "'", "diff");
    if (!haveSource || !haveDest) return usageError("diff needs --source and --dest", "diff");
    std::fflush(stdout);
    return runDiff(o);
}

// `status --json`; `status --help`. Any other status request takes the raw
// form.
int runStatusJson(const Options& options, const std::vector<std::string>& words)
{
    if (words[1] == "--help" || words[1] == "-h") return printHelp(kStatusHelp);
    const StatusAnswer seen = ServiceSession(options.bound).status();
    if (seen.kind == StatusAnswer::NO_ANSWER) {
        std::fprintf(stderr, "%s: %s\n", kProgram, seen.text.c_str());
        return 1;
    }
    if (!seen.ok()) {
        std::fprintf(stderr, "%s: the service's reply is not a status text: %s\n", kProgram, seen.text.c_str());
        return 1;
    }
    return writeStdout(statusJson(seen.status) + "\n") ? 0 : 1;
}

// Parses "--timeout SECONDS" or "--timeout=SECONDS" at argv[*i]; advances *i
// past what it used. Returns false (with *message) when the value is bad.
bool parseTimeout(int argc, char** argv, int* i, Options* options, std::string* message)
{
    const char* arg = argv[*i];
    const char* value = nullptr;
    if (std::strncmp(arg, "--timeout=", 10) == 0) {
        value = arg + 10;
    } else if (*i + 1 < argc) {
        value = argv[++*i];
    } else {
        *message = "--timeout needs a number of seconds";
        return false;
    }
    char* end = nullptr;
    errno = 0;
    double s = std::strtod(value, &end);
    // At most a day: a longer wait is a mistake, and it keeps the
    // milliseconds well inside an int for poll().
    if (end == value || *end != '\0' || errno != 0 || !std::isfinite(s) || s <= 0 || s > 86400) {
        *message = std::string("bad --timeout '") + value + "': give a number of seconds above 0, at most 86400";
        return false;
    }
    long long ms = std::llround(s * 1000);
    options->bound = std::chrono::milliseconds(ms > 0 ? ms : 1);
    ++*i;
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    int i = 1;
    while (i < argc && (std::strcmp(argv[i], "--timeout") == 0 || std::strncmp(argv[i], "--timeout=", 10) == 0)) {
        std::string message;
        if (!parseTimeout(argc, argv, &i, &options, &message)) return usageError(message);
    }
    std::vector<std::string> words(argv + i, argv + argc);
    if (words.empty()) return usageError("");
    const std::string& first = words[0];
    if (first == "--help" || first == "-h") return runHelp(options, words);
    if (first == "--version") return printHelp(std::string(kProgram) + " " + kTvxVersion + "\n");
    if (first == "sync") return runSyncCommand(options, words);
    if (first == "watch") return runWatchCommand(options, words);
    if (first == "probe") return runProbeCommand(options, words);
    if (first == "diff") return runDiffCommand(options, words);
    if (first == "status" && words.size() == 2 &&
        (words[1] == "--json" || words[1] == "--help" || words[1] == "-h")) {
        return runStatusJson(options, words);
    }
    return runRaw(options, words);
}
