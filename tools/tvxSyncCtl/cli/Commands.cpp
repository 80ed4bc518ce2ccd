/*
 * Maps the command line to an action. runClient takes the global options off first, then looks the
 * next word up in kCommands; a word without a row there goes to the service as a request. The
 * client's own commands mostly follow one pattern: an option table fills a struct, the parse
 * result selects help, a usage error or the run, and checks across several options come after
 * parsing. The same tables produce the help text, so an option added to a table appears in both.
 */
#include "Commands.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "Diff.h"
#include "GlobalOptions.h"
#include "HelpText.h"
#include "Job.h"
#include "JobOwner.h"
#include "OptionTable.h"
#include "Output.h"
#include "Pairs.h"
#include "Probe.h"
#include "Program.h"
#include "Progress.h"
#include "ServiceCommands.h"
#include "ServiceSession.h"
#include "StatusText.h"
#include "Summary.h"
#include "Sync.h"
#include "SyncCommand.h"
#include "Version.h"
#include "Watch.h"

namespace {

// Returns true, the handlers' sign of success, so that a handler can set its flag and report in a
// single expression.
bool setFlag(bool* flag)
{
    *flag = true;
    return true;
}

// ---- watch

const CommandOption<WatchOptions> kWatchOptions[] = {
    {"quiet", 'q', FLAG, nullptr, "print only the summary (errors still go to stderr)",
     [](const std::string&, const std::string&, WatchOptions* o, std::string*) { return setFlag(&o->quiet); }},
    {"json", 0, FLAG, nullptr, "print the summary as one JSON object",
     [](const std::string&, const std::string&, WatchOptions* o, std::string*) { return setFlag(&o->json); }},
};

std::string watchHelp() { return kWatchAbout + optionLines(specsOf(kWatchOptions), 4, 29) + kWatchTail; }

int runWatchCommand(const GlobalOptions& global, const std::vector<std::string>& words)
{
    WatchOptions o;
    // The time limit per request is a global option, so it is copied in here and has no row in the
    // command's own table.
    o.bound = global.bound;
    std::string message;
    switch (parseCommand(words, kWatchOptions, &o, &message)) {
    case Parsed::HELP: return printHelp(watchHelp());
    case Parsed::USAGE_ERROR: return usageError(message, "watch");
    case Parsed::RUN: break;
    }
    return runWatch(o);
}

// ---- pairs

const CommandOption<PairsOptions> kPairsOptions[] = {
    {"config-dir", 0, VALUE, "DIR", "the pairs' directory (default /etc/tvxSyncSvc)",
     [](const std::string&, const std::string& v, PairsOptions* o, std::string*) {
         o->configDir = v;
         return true;
     }},
    {"json", 0, FLAG, nullptr, "print the pairs as one JSON array",
     [](const std::string&, const std::string&, PairsOptions* o, std::string*) { return setFlag(&o->json); }},
    {"metrics-file", 0, VALUE, "PATH", "write the configured pairs into the metrics file PATH (see below)",
     [](const std::string&, const std::string& v, PairsOptions* o, std::string*) {
         o->metricsFile = v;
         return true;
     }},
};

std::string pairsHelp() { return kPairsAbout + optionLines(specsOf(kPairsOptions), 4, 29) + kPairsTail; }

int runPairsCommand(const GlobalOptions&, const std::vector<std::string>& words)
{
    PairsOptions o;
    std::string message;
    switch (parseCommand(words, kPairsOptions, &o, &message)) {
    case Parsed::HELP: return printHelp(pairsHelp());
    case Parsed::USAGE_ERROR: return usageError(message, "pairs");
    case Parsed::RUN: break;
    }
    // Checked after the whole line is parsed, because the two options may come in either order.
    if (o.json && !o.metricsFile.empty()) return usageError("--json and --metrics-file do not go together", "pairs");
    return runPairs(o);
}

// ---- probe

struct ProbeCommand {
    ProbeOptions o;
    // Tells a --source that was left out from one given with an empty path, which the string alone
    // could not show.
    bool haveSource = false;
};

const CommandOption<ProbeCommand> kProbeOptions[] = {
    {"source", 's', VALUE, "PATH", "the source disk",
     [](const std::string&, const std::string& v, ProbeCommand* p, std::string*) {
         p->o.source = v;
         return setFlag(&p->haveSource);
     }},
    {"block-size", 'b', VALUE, "SIZE",
     "the block size the jobs will use: a multiple of 512 below 256 KiB (default 64K)",
     [](const std::string& l, const std::string& v, ProbeCommand* p, std::string* m) {
         return size32Option(l, v, &p->o.blockSize, m);
     }},
};

std::string probeHelp() { return kProbeAbout + optionLines(specsOf(kProbeOptions), 4, 29) + kProbeTail; }

int runProbeCommand(const GlobalOptions&, const std::vector<std::string>& words)
{
    ProbeCommand p;
    std::string message;
    switch (parseCommand(words, kProbeOptions, &p, &message)) {
    case Parsed::HELP: return printHelp(probeHelp());
    case Parsed::USAGE_ERROR: return usageError(message, "probe");
    case Parsed::RUN: break;
    }
    // Comes after the HELP case has returned, so `probe --help` works without a source.
    if (!p.haveSource) return usageError("probe needs --source", "probe");
    std::fflush(stdout);
    return runProbe(p.o, stdout, stderr);
}

// ---- diff

struct DiffCommand {
    DiffOptions o;
    bool haveSource = false;
    bool haveDest = false;
};

const CommandOption<DiffCommand> kDiffOptions[] = {
    {"source", 's', VALUE, "PATH", "the source disk",
     [](const std::string&, const std::string& v, DiffCommand* d, std::string*) {
         d->o.range.source = v;
         return setFlag(&d->haveSource);
     }},
    {"dest", 'd', VALUE, "PATH", "the destination disk",
     [](const std::string&, const std::string& v, DiffCommand* d, std::string*) {
         d->o.range.dest = v;
         return setFlag(&d->haveDest);
     }},
    {"length", 'l', VALUE, "SIZE", "bytes to compare (default: the size of the source less --source-offset)",
     [](const std::string& l, const std::string& v, DiffCommand* d, std::string* m) {
         // Records that a length was typed, so that the default, the source's size less its
         // offset, applies only when none was.
         d->o.lengthGiven = true;
         return sizeOption(l, v, &d->o.range.length, m);
     }},
    {"source-offset", 0, VALUE, "SIZE", "where the range starts on the source (default 0)",
     [](const std::string& l, const std::string& v, DiffCommand* d, std::string* m) {
         return sizeOption(l, v, &d->o.range.sourceOffset, m);
     }},
    {"dest-offset", 0, VALUE, "SIZE", "where it starts on the destination (default 0)",
     [](const std::string& l, const std::string& v, DiffCommand* d, std::string* m) {
         return sizeOption(l, v, &d->o.range.destOffset, m);
     }},
    {"block-size", 'b', VALUE, "SIZE",
     "bytes per block (default 64K; a multiple of 512 below 256 KiB judges every block on its own)",
     [](const std::string& l, const std::string& v, DiffCommand* d, std::string* m) {
         return size32Option(l, v, &d->o.range.blockSize, m);
     }},
    {"quiet", 'q', FLAG, nullptr, "print only the summary line",
     [](const std::string&, const std::string&, DiffCommand* d, std::string*) { return setFlag(&d->o.quiet); }},
    {"json", 0, FLAG, nullptr, "print the result as one JSON object",
     [](const std::string&, const std::string&, DiffCommand* d, std::string*) { return setFlag(&d->o.json); }},
};

std::string diffHelp() { return kDiffAbout + optionLines(specsOf(kDiffOptions), 4, 29) + kDiffTail; }

int runDiffCommand(const GlobalOptions& global, const std::vector<std::string>& words)
{
    DiffCommand d;
    // Caps the wait at two seconds: a global bound of 30000 ms becomes 2000, while one of 500
    // stays 500.
    d.o.bound = std::min(global.bound, std::chrono::milliseconds(2000));
    std::string message;
    switch (parseCommand(words, kDiffOptions, &d, &message)) {
    case Parsed::HELP: return printHelp(diffHelp());
    case Parsed::USAGE_ERROR: return usageError(message, "diff");
    case Parsed::RUN: break;
    }
    if (!d.haveSource || !d.haveDest) return usageError("diff needs --source and --dest", "diff");
    std::fflush(stdout);
    // Here --json silences progress just as --quiet does, unlike in sync, where only --quiet
    // counts.
    ProgressDisplay display(ProgressDisplay::modeFor(STDERR_FILENO, d.o.quiet || d.o.json), STDERR_FILENO);
    return runDiff(d.o, display);
}

// ---- sync: its table is SyncCommand's, which configuration files share.

int runSyncCommand(const GlobalOptions& global, const std::vector<std::string>& words)
{
    SyncOptions o;
    o.bound = global.bound;
    std::string message;
    switch (parseSyncCommand(words, &o, &message)) {
    case SYNC_HELP: return printHelp(syncHelp());
    case SYNC_USAGE_ERROR: return usageError(message, "sync");
    case SYNC_RUN: break;
    }
    ProgressDisplay display(ProgressDisplay::modeFor(STDERR_FILENO, o.quiet), STDERR_FILENO);
    // The run decides whether there is a summary to print; the exit status is the run's own and
    // does not depend on the printing.
    const SyncResult result = runSync(o, display);
    if (result.printSummary) printSummary(result.record, o.json);
    return result.exitStatus;
}

// ---- status --json, status --help; any other status request is the
// service's own.

std::string statusHelp() { return kStatusHelp; }

int runStatusCommand(const GlobalOptions& global, const std::vector<std::string>& words)
{
    // Only exactly two words are handled here. `status` alone, or `status --json` followed by a
    // further word, goes to the service unchanged.
    if (words.size() != 2 || (words[1] != "--json" && words[1] != "--help" && words[1] != "-h")) {
        return runServiceCommand(global.bound, words);
    }
    if (words[1] != "--json") return printHelp(statusHelp());
    const ServiceSession session(global.bound);
    const StatusAnswer seen = session.status();
    // No answer at all and an answer that is not a status text both exit with 1, but with
    // different messages, so that the user can tell them apart.
    if (seen.kind == StatusAnswer::NO_ANSWER) {
        std::fprintf(stderr, "%s: %s\n", kProgram, seen.text.c_str());
        return 1;
    }
    if (!seen.ok()) {
        std::fprintf(stderr, "%s: the service's reply is not a status text: %s\n", kProgram, seen.text.c_str());
        return 1;
    }
    // What the status text does not carry: the job's limit (echo's
    // MaxRate, when one is set) and the sync that owns the job.
    std::string json = statusJson(seen.status);
    // Collects further fields, each starting with a comma, to be spliced into the finished object
    // below.
    std::string more;
    // A Free service has no job, so neither a limit nor an owner is asked for.
    if (seen.status.state != JobState::Free) {
        const EchoAnswer echo = session.echo();
        // A failed echo only leaves the field out; the status already in hand is still printed.
        if (echo.ok() && echo.hasMaxRate) more += ",\"MaxRate\":" + std::to_string(echo.maxRate);
        const std::optional<JobReport> report = session.report();
        // Without a report the job is passed as 0. When no owner is found, the three owner fields
        // are left out together.
        if (const std::optional<LiveOwner> owner = ownerOfShown(session.socketPath(), seen, report ? report->job : 0)) {
            more += ",\"Pair\":" + jsonString(owner->pair) + ",\"OwnerPid\":" + std::to_string(owner->pid) +
                    ",\"OwnerStopped\":" + (owner->stopped ? "true" : "false");
        }
    }
    // Inserts before the closing brace, so the text must end in exactly that character: {"a":1}
    // with ,"MaxRate":5 becomes {"a":1,"MaxRate":5}. The newline is therefore added only
    // afterwards.
    json.insert(json.size() - 1, more);
    // Output that cannot be written makes the command fail, so a script does not take a cut-off
    // object for success.
    return writeStdout(json + "\n") ? 0 : 1;
}

// The client's own commands, in the order of the help text.
struct Command {
    const char* word;
    // The words include the command itself as words[0]; its options start at words[1].
    int (*run)(const GlobalOptions& global, const std::vector<std::string>& words);
    std::string (*help)();
};

// Both the dispatch and the help text walk this table, so a new command needs just a row here. A
// row takes precedence over a service request of the same name, which is why runStatusCommand
// passes on what it does not handle itself.
const Command kCommands[] = {
    {"sync", runSyncCommand, syncHelp},    {"watch", runWatchCommand, watchHelp},
    {"probe", runProbeCommand, probeHelp}, {"diff", runDiffCommand, diffHelp},
    {"status", runStatusCommand, statusHelp}, {"pairs", runPairsCommand, pairsHelp},
};

}  // namespace

std::string clientHelp()
{
    std::string out = kUsageHead;
    for (size_t i = 0; i < sizeof kCommands / sizeof kCommands[0]; ++i) {
        // Puts a newline between the commands' texts, but none before the first.
        if (i > 0) out += "\n";
        out += kCommands[i].help();
    }
    return out + serviceCommandsHelp();
}

int runClient(const std::vector<std::string>& arguments)
{
    // A copy, because parsing the global options modifies the list and the caller's is const.
    std::vector<std::string> words = arguments;
    GlobalOptions global;
    std::string message;
    if (!parseGlobalOptions(&words, &global, &message)) return usageError(message);
    if (words.empty()) return usageError("");
    // Refers into words, which must not be changed from here on.
    const std::string& first = words[0];
    if (first == "--help" || first == "-h") return printHelp(clientHelp());
    if (first == "--version") return printHelp(std::string(kProgram) + " " + kTvxVersion + "\n");
    for (const Command& c : kCommands) {
        if (first == c.word) return c.run(global, words);
    }
    // Reached only when no row matched, so it is the service's side that judges an unknown or
    // mistyped word.
    return runServiceCommand(global.bound, words);
}
