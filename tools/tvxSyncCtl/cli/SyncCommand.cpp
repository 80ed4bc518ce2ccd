#include "SyncCommand.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>

#include "Checkpoint.h"
#include "Device.h"
#include "FileIo.h"
#include "Job.h"
#include "OptionTable.h"

namespace {

// The defaults of sync, chosen by measurement in memory (tmpfs), on ext4
// with cold caches and on loop devices over ext4 files (docs/
// performance.md). Compare mode: blocks of 64 KiB and four times as many
// buffers as the compare stage judges in one group (CompareThread::kMaxGroup),
// so that the local read stage keeps reading while groups are digested (64
// buffers, or groups of 64, were slower in memory; 256 buffers or blocks of
// 128 KiB were no faster on ext4). A whole copy asks no digests, so its
// blocks need not fit a digest window: four blocks of 4 MiB hand over a
// quarter as often as sixteen of 1 MiB, in the same 16 MiB of buffers (more
// were slower in memory: they no longer stay in the caches; on ext4 and loop
// devices 1 MiB x 16, 1 MiB x 8, 2 MiB x 8 and 512 KiB x 32 were no faster).
const uint32_t kCompareCount = 128;
const uint32_t kWholeCopyBlockSize = 4 << 20;
const uint32_t kWholeCopyCount = 4;

const char kConfigSuffix[] = ".conf";
// A configuration file is a few dozen lines; anything much larger is not one.
const size_t kMaxConfigBytes = 65536;

// What the options set, beyond SyncOptions itself.
struct Settings {
    SyncOptions* o;
    bool haveSource = false;
    bool haveDest = false;
    bool blockSizeGiven = false;
    bool countGiven = false;
    bool resumeGiven = false;
    std::string configFile;
};

// Applies one option's value (for a flag "yes" or "no") to *s. `label` names
// the option in a message ("--length" on the command line, "length" in a
// configuration file). False with *message when the value is bad.
using Apply = bool (*)(const std::string& label, const std::string& value, Settings* s, std::string* message);

enum Where { ANYWHERE, COMMAND_LINE_ONLY };

// A row of sync's table (OptionTable.h): also a key of a configuration file
// unless COMMAND_LINE_ONLY.
struct SyncOption {
    const char* name;  // the long option and the configuration key
    char letter;       // the short option, 0 for none
    Takes takes;
    bool path;         // a path: made absolute (from a file: against the file's directory)
    Where where;
    const char* argName;  // in the help text
    const char* help;     // in the help text, wrapped
    Apply apply;
};

bool flagValue(const std::string& label, const std::string& value, bool* out, std::string* message)
{
    if (value == "yes" || value == "true" || value == "on" || value == "1") {
        *out = true;
    } else if (value == "no" || value == "false" || value == "off" || value == "0") {
        *out = false;
    } else {
        *message = "bad " + label + " '" + value + "': give yes or no";
        return false;
    }
    return true;
}

// How long --wait may wait at most.
const uint64_t kMaxWaitSeconds = 31u * 24 * 3600;
// The longest --stale-after.
const uint64_t kMaxStaleSeconds = 366u * 24 * 3600;

// A duration in seconds: whole seconds, or a whole number with s, m
// (minutes, unlike the M of the sizes), h or d. False on anything else and
// beyond 64 bits.
bool parseDuration(const std::string& text, uint64_t* seconds)
{
    size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    if (digits == 0 || digits + 1 < text.size()) return false;
    uint64_t unit = 1;
    if (digits < text.size()) {
        switch (text[digits]) {
        case 's': unit = 1; break;
        case 'm': unit = 60; break;
        case 'h': unit = 3600; break;
        case 'd': unit = 24 * 3600; break;
        default: return false;
        }
    }
    uint64_t n = 0;
    if (!parseSize(text.substr(0, digits), &n) || n > UINT64_MAX / unit) return false;
    *seconds = n * unit;
    return true;
}

// --wait alone or "yes": no bound; a duration (it starts with a digit):
// that bound; "no": no waiting.
bool applyWait(const std::string& label, const std::string& value, Settings* s, std::string* message)
{
    SyncOptions& o = *s->o;
    o.waitBound = std::chrono::seconds(0);
    if (value.empty()) return o.wait = true;
    if (value[0] < '0' || value[0] > '9') return flagValue(label, value, &o.wait, message);
    uint64_t seconds = 0;
    if (!parseDuration(value, &seconds) || seconds == 0 || seconds > kMaxWaitSeconds) {
        *message = "bad " + label + " '" + value +
                   "': give a time above 0 and at most 31 days: seconds, or a whole number with s, m (minutes), "
                   "h or d (90s, 30m, 12h)";
        return false;
    }
    o.waitBound = std::chrono::seconds(seconds);
    return o.wait = true;
}

const SyncOption kOptions[] = {
    {"source", 's', VALUE, true, ANYWHERE, "PATH", "the source disk (the SAN disk): a SCSI disk whose SCSI generic node the service can find",
     [](const std::string&, const std::string& v, Settings* s, std::string*) {
         s->o->job.source = v;
         return s->haveSource = true;
     }},
    {"dest", 'd', VALUE, true, ANYWHERE, "PATH", "the destination disk (the local disk): a block device that nothing holds, or an image file",
     [](const std::string&, const std::string& v, Settings* s, std::string*) {
         s->o->job.dest = v;
         return s->haveDest = true;
     }},
    {"length", 'l', VALUE, false, ANYWHERE, "SIZE",
     "bytes to bring up to date (default: the size of the source less --source-offset)",
     [](const std::string& l, const std::string& v, Settings* s, std::string* m) {
         s->o->lengthGiven = true;
         return sizeOption(l, v, &s->o->job.length, m);
     }},
    {"source-offset", 0, VALUE, false, ANYWHERE, "SIZE", "where the range starts on the source (default 0)",
     [](const std::string& l, const std::string& v, Settings* s, std::string* m) {
         return sizeOption(l, v, &s->o->job.sourceOffset, m);
     }},
    {"dest-offset", 0, VALUE, false, ANYWHERE, "SIZE", "where it starts on the destination (default 0)",
     [](const std::string& l, const std::string& v, Settings* s, std::string* m) {
         return sizeOption(l, v, &s->o->job.destOffset, m);
     }},
    {"block-size", 'b', VALUE, false, ANYWHERE, "SIZE",
     "bytes per block (default 64K with --microscan, 4M for a whole copy and past 2 TiB in compare mode)",
     [](const std::string& l, const std::string& v, Settings* s, std::string* m) {
         s->blockSizeGiven = true;
         return size32Option(l, v, &s->o->job.blockSize, m);
     }},
    {"count", 'c', VALUE, false, ANYWHERE, "N",
     "number of block buffers (default 128 with --microscan, 4 for a whole copy)",
     [](const std::string& l, const std::string& v, Settings* s, std::string* m) {
         uint64_t n = 0;
         if (v.empty() || v.find_first_not_of("0123456789") != std::string::npos || !parseSize(v, &n) ||
             n > UINT32_MAX) {
             *m = "bad " + l + " '" + v + "': give a whole number of buffers";
             return false;
         }
         s->o->job.blockCount = static_cast<uint32_t>(n);
         return s->countGiven = true;
     }},
    {"align", 0, VALUE, false, ANYWHERE, "SIZE", "buffer alignment (default 512)",
     [](const std::string& l, const std::string& v, Settings* s, std::string* m) {
         return size32Option(l, v, &s->o->job.alignSize, m);
     }},
    {"microscan", 0, SWITCH, false, ANYWHERE, nullptr,
     "compare mode: copy only the blocks whose digests differ (default: copy every block); refused before set-up "
     "when the storage server does not answer one window of digests for the source",
     [](const std::string& l, const std::string& v, Settings* s, std::string* m) {
         return flagValue(l, v, &s->o->job.microscan, m);
     }},
    {"verify", 0, SWITCH, false, ANYWHERE, nullptr,
     "after the job, read the range from both disks on this host (past the page cache of block devices) and "
     "compare them block by block",
     [](const std::string& l, const std::string& v, Settings* s, std::string* m) {
         return flagValue(l, v, &s->o->verify, m);
     }},
    {"max-rate", 0, VALUE, false, ANYWHERE, "RATE",
     "keep the bytes read from the source under RATE per second (e.g. 200M); the service holds the job to it "
     "(set --max-rate), also once the client is gone; blocks found equal are not read and do not count",
     [](const std::string& l, const std::string& v, Settings* s, std::string* m) {
         if (!sizeOption(l, v, &s->o->maxRate, m)) return false;
         if (s->o->maxRate > 0) return true;
         *m = l + " must be above 0";
         return false;
     }},
    {"resume", 0, VALUE, true, ANYWHERE, "FILE",
     "keep in FILE how far the destination holds the source's data (flushed to it first) and which disks it was "
     "done on, every few seconds and at the end; a later run with the same FILE and the same parameters goes on "
     "from there, or takes over the job a killed run left that began no later; after a completed sync it starts "
     "a new pass. A FILE of another sync or of other disks is refused",
     [](const std::string&, const std::string& v, Settings* s, std::string*) {
         s->o->resumeFile = v;
         return s->resumeGiven = true;
     }},
    {"restart", 0, FLAG, false, COMMAND_LINE_ONLY, nullptr,
     "with --resume: start the sync over in FILE (never taking over a job left in the service)",
     [](const std::string& l, const std::string& v, Settings* s, std::string* m) {
         return flagValue(l, v, &s->o->restart, m);
     }},
    {"wait", 0, OPTIONAL_VALUE, false, ANYWHERE, "[=TIME]",
     "when the service holds another job, wait (up to TIME; default: no bound) for it to end and be released, "
     "checking every second, instead of failing; the other job is never touched. TIME: seconds, or a whole number "
     "with s, m (minutes), h or d: 90s, 30m, 12h. In a file: yes, no or TIME",
     applyWait},
    {"metrics-file", 0, VALUE, true, ANYWHERE, "PATH",
     "at the start of every run, every 30 s while it lasts and at its end, write the run's progress, result and "
     "figures to PATH in the Prometheus text format (atomically; the lines of other pairs in PATH are kept)",
     [](const std::string&, const std::string& v, Settings* s, std::string*) {
         s->o->metricsFile = v;
         return true;
     }},
    {"stale-after", 0, VALUE, false, ANYWHERE, "TIME",
     "in the metrics: how old the start of the last completed pass may grow before the pair counts as stale "
     "(default 36h; the shipped alert rules read it). TIME as for --wait",
     [](const std::string& l, const std::string& v, Settings* s, std::string* m) {
         uint64_t seconds = 0;
         if (!parseDuration(v, &seconds) || seconds == 0 || seconds > kMaxStaleSeconds) {
             *m = "bad " + l + " '" + v +
                  "': give a time above 0 and at most 366 days: seconds, or a whole number with s, m (minutes), h "
                  "or d (36h, 3d)";
             return false;
         }
         s->o->staleAfter = std::chrono::seconds(seconds);
         return true;
     }},
    {"config", 0, VALUE, true, COMMAND_LINE_ONLY, "FILE",
     "read the pair's options from FILE (\"key = value\" lines, the keys being the long names of these options "
     "but config and restart; a flag takes yes or no; options given here override the file, and a flag the file "
     "sets is turned off by --no-NAME or --NAME=no)",
     [](const std::string&, const std::string& v, Settings* s, std::string*) {
         s->configFile = v;
         return true;
     }},
    {"quiet", 'q', SWITCH, false, ANYWHERE, nullptr, "print only the summary (errors still go to stderr)",
     [](const std::string& l, const std::string& v, Settings* s, std::string* m) {
         return flagValue(l, v, &s->o->quiet, m);
     }},
    {"json", 0, SWITCH, false, ANYWHERE, nullptr, "print the summary as one JSON object",
     [](const std::string& l, const std::string& v, Settings* s, std::string* m) {
         return flagValue(l, v, &s->o->json, m);
     }},
};
const size_t kOptionCount = sizeof kOptions / sizeof kOptions[0];

std::string trim(const std::string& text)
{
    const size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

std::string baseName(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// One setting: which option, its value, and where it was given.
struct Setting {
    size_t option;
    std::string value;
    int line;  // of the configuration file; 0 on the command line
};

// The settings of a configuration file. False with *message naming the file,
// the line and the key of the first bad line.
bool readConfig(const std::string& file, std::vector<Setting>* settings, std::string* message)
{
    std::ifstream in(file);
    if (!in) {
        *message = "cannot read the configuration file " + file + ": " + std::strerror(errno);
        return false;
    }
    std::string line;
    std::map<size_t, int> seen;
    size_t bytes = 0;
    for (int number = 1; std::getline(in, line); ++number) {
        bytes += line.size() + 1;
        const std::string where = file + ":" + std::to_string(number) + ": ";
        if (bytes > kMaxConfigBytes) {
            *message = where + "the file is too long for a configuration file";
            return false;
        }
        // A comment: the whole line, or from a '#' after a blank.
        std::string text = trim(line);
        if (text.empty() || text[0] == '#') continue;
        for (size_t hash = text.find('#'); hash != std::string::npos; hash = text.find('#', hash + 1)) {
            if (text[hash - 1] == ' ' || text[hash - 1] == '\t') {
                text = trim(text.substr(0, hash));
                break;
            }
        }
        const size_t eq = text.find('=');
        if (eq == std::string::npos) {
            *message = where + "expected \"key = value\", found '" + text + "'";
            return false;
        }
        const std::string key = trim(text.substr(0, eq)), value = trim(text.substr(eq + 1));
        size_t i = 0;
        while (i < kOptionCount && key != kOptions[i].name) ++i;
        if (i == kOptionCount || kOptions[i].where == COMMAND_LINE_ONLY) {
            *message = where + "unknown key '" + key + "'";
            return false;
        }
        if (seen.count(i)) {
            *message = where + "key '" + key + "' is given twice (first on line " + std::to_string(seen[i]) + ")";
            return false;
        }
        if (value.empty() && kOptions[i].takes != OPTIONAL_VALUE) {
            *message = where + "key '" + key + "' has no value";
            return false;
        }
        seen[i] = number;
        settings->push_back({i, value, number});
    }
    if (in.bad()) {
        *message = "cannot read the configuration file " + file + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

// Applies one setting. Paths from a configuration file are taken from its
// directory.
bool apply(const Setting& s, Settings* settings, std::string* message)
{
    const SyncOption& opt = kOptions[s.option];
    std::string value = s.value;
    if (opt.path && !value.empty()) {
        value = s.line > 0 && value[0] != '/' ? directoryOf(absolutePath(settings->configFile)) + "/" + value
                                              : absolutePath(value);
    }
    if (s.line == 0) return opt.apply(std::string("--") + opt.name, value, settings, message);
    if (opt.apply(opt.name, value, settings, message)) return true;
    *message = settings->configFile + ":" + std::to_string(s.line) + ": key '" + opt.name + "': " + *message;
    return false;
}

}  // namespace

SyncCommandOutcome parseSyncCommand(const std::vector<std::string>& words, SyncOptions* options,
                                    std::string* message)
{
    std::vector<GivenOption> onCommandLine;
    switch (parseOptions(words, specsOf(kOptions), &onCommandLine, message)) {
    case Parsed::HELP: return SYNC_HELP;
    case Parsed::USAGE_ERROR: return SYNC_USAGE_ERROR;
    case Parsed::RUN: break;
    }
    std::vector<Setting> given;
    for (const GivenOption& g : onCommandLine) given.push_back({g.row, g.value, 0});

    Settings settings;
    settings.o = options;
    for (const Setting& s : given) {
        if (std::string(kOptions[s.option].name) == "config" && !apply(s, &settings, message)) return SYNC_USAGE_ERROR;
    }
    // The file first, then the command line over it: an option given on the
    // command line replaces the file's key.
    std::vector<Setting> all;
    if (!settings.configFile.empty() && !readConfig(settings.configFile, &all, message)) return SYNC_USAGE_ERROR;
    for (auto it = all.begin(); it != all.end();) {
        bool overridden = false;
        for (const Setting& s : given) overridden = overridden || s.option == it->option;
        it = overridden ? all.erase(it) : it + 1;
    }
    all.insert(all.end(), given.begin(), given.end());
    for (const Setting& s : all) {
        if (!apply(s, &settings, message)) return SYNC_USAGE_ERROR;
    }

    SyncOptions& o = *options;
    if (!settings.configFile.empty()) {
        std::string name = baseName(settings.configFile);
        const size_t suffix = sizeof kConfigSuffix - 1;
        if (name.size() > suffix && name.compare(name.size() - suffix, suffix, kConfigSuffix) == 0) {
            name.resize(name.size() - suffix);
        }
        o.pairName = name;
        if (!settings.haveSource || !settings.haveDest) {
            *message = settings.configFile + ": key '" + (settings.haveSource ? "dest" : "source") +
                       "' is missing (the pair's " + (settings.haveSource ? "destination" : "source") +
                       " disk), and not given on the command line";
            return SYNC_USAGE_ERROR;
        }
        if (!settings.resumeGiven) o.resumeFile = stateDirectory() + "/" + name + ".resume";
        o.resumeInStateDirectory = !settings.resumeGiven;
    }
    if (!settings.haveSource || !settings.haveDest) {
        *message = "sync needs --source and --dest (or --config FILE)";
        return SYNC_USAGE_ERROR;
    }
    if (o.pairName.empty()) o.pairName = o.job.dest;
    if (o.restart && o.resumeFile.empty()) {
        *message = "--restart goes with --resume FILE";
        return SYNC_USAGE_ERROR;
    }
    // A whole copy asks no digests, so its blocks need not fit a digest
    // window: larger blocks mean fewer hand-overs between the stages.
    if (!settings.blockSizeGiven && !o.job.microscan) o.job.blockSize = kWholeCopyBlockSize;
    if (!settings.countGiven) o.job.blockCount = o.job.microscan ? kCompareCount : kWholeCopyCount;
    // Past the digests' reach compare mode copies the rest whole
    // (RangeParts.h). Left to the client, that copy has a whole copy's
    // blocks and buffers: compare mode's 64 KiB x 128 are sized for digest
    // windows, and a whole copy in them took as long but a seventh more of
    // the service's processor time (docs/performance.md), reading the
    // source in runs of at most 1 MiB instead of blocks of 4 MiB. A
    // --block-size or --count given shapes both parts alike, with both of
    // the user's values: they may be the host's memory budget, the size of a
    // disk's requests or how finely --max-rate paces, and neither mixes with
    // the other mode's default (128 buffers of 4 MiB would take 512 MiB; 4
    // of 64 KiB took four times as long as 64 KiB x 128).
    if (settings.blockSizeGiven || settings.countGiven) {
        o.pastReach = {o.job.blockSize, o.job.blockCount};
    } else {
        o.pastReach = {kWholeCopyBlockSize, kWholeCopyCount};
    }
    // The tests' way to shorten the grace of an ended job that a live client
    // owns (whole seconds), so that they need not wait 10 minutes; not a
    // setting.
    const char* grace = std::getenv("TVXSYNCCTL_TEST_ENDED_JOB_GRACE");
    uint64_t graceSeconds = 0;
    if (grace != nullptr && parseSize(grace, &graceSeconds) && graceSeconds <= 86400) {
        o.endedJobGrace = std::chrono::seconds(graceSeconds);
    }
    return SYNC_RUN;
}

std::string syncHelp()
{
    std::string out =
        "tvxSyncCtl sync --source PATH --dest PATH [OPTION...]\n"
        "tvxSyncCtl sync --config FILE [OPTION...]\n"
        "  Brings the destination up to date from the source in one go: sets up the\n"
        "  job, starts it, shows its progress, releases it when it has ended and\n"
        "  prints a summary.\n";
    out += optionLines(specsOf(kOptions), 4, 29);
    out += "    -h, --help               this text\n";
    std::string keys;
    for (const SyncOption& o : kOptions) {
        if (o.where == ANYWHERE) keys += (keys.empty() ? "" : ", ") + std::string(o.name);
    }
    out += "  " + wrap("Keys of a configuration file: " + keys +
                    ". A pair described by NAME.conf is called NAME in the metrics, and keeps its resume file in " +
                    stateDirectory() + "/NAME.resume unless the file names one.",
                2);
    out +=
        "  SIZE and RATE: a whole number of bytes with an optional K, M, G or T\n"
        "  (1024-based). Paths are made absolute; a path may not hold a blank, a tab\n"
        "  or another control character, nor be longer than 255 bytes.\n"
        "  Before anything is sent, the range must hold at least one byte and fit\n"
        "  both disks, the two ranges must not overlap on one disk nor on disks over\n"
        "  the same bytes (an image and a loop device over it, a partition of one),\n"
        "  and the job must keep the service's limits: block size and alignment 1\n"
        "  to 2147483647, count at least 1, buffers that fit in memory; in compare\n"
        "  mode also a source offset in whole 512-byte sectors and blocks below\n"
        "  256 KiB. The message names the broken limit.\n"
        "  The digests reach the first 2 TiB of the source: a compare-mode range\n"
        "  that goes past them is compared up to there and copied whole from there,\n"
        "  by a second job (4M x 4 unless --block-size or --count is given, then\n"
        "  with those), which the summary counts apart.\n"
        "  A destination that is mounted, held by another driver (device-mapper, md)\n"
        "  or an active swap area, or whose partition or disk is, is refused naming\n"
        "  what holds it; so is a source without a SCSI generic node, in either mode.\n"
        "  Progress goes to standard error: on a terminal one line redrawn in place,\n"
        "  otherwise a line every 5 seconds. The summary goes to standard output; in\n"
        "  compare mode it names the bytes copied without a comparison because the\n"
        "  storage server gave no digest for them.\n"
        "  Ctrl-C or SIGTERM aborts the job, waits for it to end and releases it; a\n"
        "  second one stops the waiting. A job this command did not set up is never\n"
        "  paused, resumed, aborted or released: a busy service is an error (unless\n"
        "  --wait). The one exception: with --wait, a job that has ended (Completed,\n"
        "  Failed, Aborted) is released, its disks and outcome said first: at once\n"
        "  when no live client owns it, else once it has stayed unreleased for 10\n"
        "  minutes from when this command first saw it so (its outcome handed to\n"
        "  its owner). With --wait a service that is not there is waited for too.\n"
        "  Exit status: 0 completed (and verified, with --verify); 1 the job failed,\n"
        "  was aborted by another client, could not be released, the service was\n"
        "  lost, or the resume file or the metrics file could not be kept up to\n"
        "  date; 2 refused (by the checks above or by the service) or bad usage; 3\n"
        "  --verify found differences; 130 interrupted (0 when the job completed\n"
        "  before the abort took effect, unless --verify was to follow).\n";
    return out;
}
