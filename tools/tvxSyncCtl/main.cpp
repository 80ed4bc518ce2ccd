// tvxSyncCtl: the command-line client of tvxSyncSvc. Its own commands (sync,
// watch, probe, status --json) drive and watch a job through the control
// socket; any other words go to the service as one request, whose reply is
// printed exactly (the raw form).
//
// Exit status of the raw form: 0 when a reply arrived (whatever it says: a
// refusal such as "Incorrect state" is a reply), 1 when the service could not
// be reached, is not trusted or did not answer in time, 2 for a usage error
// or a request the service cannot take. sync, watch and probe: see kUsage.
#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ControlClient.h"
#include "Job.h"
#include "Probe.h"
#include "StatusText.h"
#include "Sync.h"

namespace {

// Prefix of the client's own error messages and, through CommandLine, of the ones getopt_long
// prints, so both kinds look alike on standard error.
const char kProgram[] = "tvxSyncCtl";
// The help text states this default as 30 seconds in its own words, so the two have to change
// together.
const std::chrono::milliseconds kDefaultBound(30000);
// The defaults of sync, chosen by measurement (README, Performance).
// Compare mode: blocks of 64 KiB and four times as many buffers as the
// compare stage judges in one group (CompareThread::kMaxGroup), so that the
// local read stage keeps reading while groups are digested (64 buffers, or
// groups of 64, were slower). A whole copy asks no digests, so its blocks
// need not fit a digest window: four blocks of 4 MiB hand over a quarter as
// often as sixteen of 1 MiB, in the same 16 MiB of buffers (more were
// slower: they no longer stay in the caches).
const uint32_t kCompareCount = 128;
// 4 << 20 is 4194304 bytes, the 4M of the sync help. Used only when neither --microscan nor
// --block-size is given.
const uint32_t kWholeCopyBlockSize = 4 << 20;
const uint32_t kWholeCopyCount = 4;

// The defaults in this text (4M, 128, 4) are typed out, not built from the constants above. A
// change to a constant needs the same change here, or the help misleads.
const char kSyncHelp[] =
    "tvxSyncCtl sync --source PATH --dest PATH [OPTION...]\n"
    "  Brings the destination up to date from the source in one go: sets up the\n"
    "  job, starts it, shows its progress, releases it when it has ended and\n"
    "  prints a summary.\n"
    "    -s, --source PATH        the source disk (the SAN disk): a block device or\n"
    "                             an image file\n"
    "    -d, --dest PATH          the destination disk (the local disk)\n"
    "    -l, --length SIZE        bytes to bring up to date (default: the size of\n"
    "                             the source less --source-offset)\n"
    "        --source-offset SIZE where the range starts on the source (default 0)\n"
    "        --dest-offset SIZE   where it starts on the destination (default 0)\n"
    "    -b, --block-size SIZE    bytes per block (default 64K with --microscan,\n"
    "                             4M for a whole copy)\n"
    "    -c, --count N            number of block buffers (default 128 with\n"
    "                             --microscan, 4 for a whole copy)\n"
    "        --align SIZE         buffer alignment (default 512)\n"
    "        --microscan          compare mode: copy only the blocks whose digests\n"
    "                             differ (default: copy every block); refused\n"
    "                             before set-up when the storage server does not\n"
    "                             answer one window of digests for the source\n"
    "        --verify             after the job, read the range from both disks on\n"
    "                             this host (past the page cache of block devices)\n"
    "                             and compare them block by block\n"
    "        --max-rate RATE      keep the bytes read from the source under RATE per\n"
    "                             second (e.g. 200M) by pausing and resuming the job;\n"
    "                             blocks found equal are not read and do not count\n"
    "    -q, --quiet              print only the summary (errors still go to stderr)\n"
    "        --json               print the summary as one JSON object\n"
    "  SIZE and RATE: a whole number of bytes with an optional K, M, G or T\n"
    "  (1024-based). Paths are made absolute; a path may not hold a blank, a tab\n"
    "  or another control character, nor be longer than 255 bytes.\n"
    "  Before anything is sent, the range must fit both disks and the job must\n"
    "  keep the service's limits: block size and alignment 1 to 2147483647,\n"
    "  count at least 1, buffers that fit in memory; in compare mode also a\n"
    "  source offset in whole 512-byte sectors, blocks below 256 KiB and a range\n"
    "  within the first 2 TiB of the source. The message names the broken limit.\n"
    "  Progress goes to standard error: on a terminal one line redrawn in place,\n"
    "  otherwise a line every 5 seconds. The summary goes to standard output.\n"
    "  Ctrl-C or SIGTERM aborts the job, waits for it to end and releases it; a\n"
    "  second one stops the waiting. A job this command did not set up is never\n"
    "  paused, resumed, aborted or released: a busy service is an error.\n"
    "  Exit status: 0 completed (and verified, with --verify); 1 the job failed,\n"
    "  was aborted by another client, could not be released, or the service was\n"
    "  lost; 2 refused (by the checks above or by the service) or bad usage;\n"
    "  3 --verify found differences; 130 interrupted (0 when the job completed\n"
    "  before the abort took effect, unless --verify was to follow).\n";

// The exit statuses listed here are what runWatch returns, apart from bad usage, which
// runWatchCommand answers itself with 2.
const char kWatchHelp[] =
    "tvxSyncCtl watch [--quiet] [--json]\n"
    "  Shows the progress of the service's current job (one that someone else\n"
    "  started) until it ends, then a summary. Sends nothing but status: the job\n"
    "  is not released. Exit status: 0 completed; 1 failed, aborted, or released\n"
    "  before it was seen to end; 2 no job; 130 interrupted (the job goes on).\n";

const char kProbeHelp[] =
    "tvxSyncCtl probe --source PATH [--block-size SIZE]\n"
    "  Checks that the storage server behind a source disk answers the digest\n"
    "  command as compare mode needs: finds the disk's SCSI generic node, asks\n"
    "  for the digests of windows of 128 blocks at the start, the middle and the\n"
    "  end of the disk (within its first 2 TiB), and compares each with the MD5\n"
    "  of the same sectors read on this host. Run it once, on a disk that is not\n"
    "  being written, before trusting compare mode with a storage server.\n"
    "    -s, --source PATH        the source disk\n"
    "    -b, --block-size SIZE    the block size the jobs will use: a multiple of\n"
    "                             512 below 256 KiB (default 64K)\n"
    "  Exit status: 0 pass; 1 fail (no SCSI generic node, a failed digest command\n"
    "  or a wrong digest; the first one is named); 2 bad usage or an unreadable\n"
    "  source.\n";

const char kStatusHelp[] =
    "tvxSyncCtl status --json\n"
    "  The service's status text as one JSON object with the same field names:\n"
    "  numbers as numbers, MicroScan as true or false, CurrentSpeed and\n"
    "  AverageSpeed as numbers of MB/s. (tvxSyncCtl status prints the text.)\n";

// Ends in a blank line, since runHelp puts the sync help directly behind it. The socket path is
// spelled out here while the requests go to kServiceSocketPath, so moving the socket means editing
// both.
const char kUsageHead[] =
    "Usage: tvxSyncCtl [--timeout SECONDS] COMMAND [ARGUMENT...]\n"
    "       tvxSyncCtl COMMAND --help\n"
    "       tvxSyncCtl --help\n"
    "\n"
    "The client of the tvxSyncSvc service, which brings a local disk up to date\n"
    "from a SAN disk block by block. It talks to the service through its control\n"
    "socket /tmp/tvxSyncSvc.sock.\n"
    "\n"
    "The client's own commands:\n"
    "\n";

// Starts with its own line feed because runHelp adds none between the status help and this text.
const char kRawHelp[] =
    "\n"
    "Any other COMMAND is a command of the service: the words are joined with\n"
    "single blanks into one request of at most 1023 bytes and the reply is\n"
    "printed exactly as it arrives. The service splits the request at blanks and\n"
    "tabs again, so a word cannot hold a blank. Its commands (case matters;\n"
    "anything else replies \"Help message\"):\n"
    "  set OPTION...    describe a job (only while the service is Free):\n"
    "                     -s, --source PATH        source disk (the SAN disk)\n"
    "                     -d, --dest PATH          destination disk (the local disk)\n"
    "                     -l, --length SIZE        bytes to bring up to date\n"
    "                     -b, --block-size SIZE    bytes per block (default 64K)\n"
    "                     -c, --count N            number of block buffers (default 16)\n"
    "                         --source-offset SIZE where the range starts on the source\n"
    "                         --dest-offset SIZE   where it starts on the destination\n"
    "                         --align SIZE         buffer alignment (default 512)\n"
    "                         --microscan          compare block digests and copy only\n"
    "                                              the blocks that differ (default:\n"
    "                                              copy every block)\n"
    "                   SIZE: a number (0x.. hexadecimal, 0.. octal) with an optional\n"
    "                   K, M or G\n"
    "  start            run the job\n"
    "  pause, resume    hold the job, let it go on\n"
    "  abort            stop the job\n"
    "  release          drop an ended or unstarted job and restore the defaults\n"
    "  status           state, parameters, byte counters, time, speeds, failed\n"
    "                   sectors (also rewrites /tmp/FailedSectors)\n"
    "  echo             the job's parameters\n"
    "  help             replies \"Help message\"\n"
    "  exit             replies nothing; the service keeps running\n"
    "\n"
    "Options of tvxSyncCtl (before COMMAND):\n"
    "  --timeout SECONDS  give up on a request when the service has not accepted\n"
    "                     and answered it within SECONDS (default 30)\n"
    "  -h, --help         show this text\n"
    "\n"
    "Only a socket owned and served by root or by your own user is used; anything\n"
    "else in its place is refused before a byte is sent.\n"
    "\n"
    "Exit status of the raw form: 0 a reply arrived (refusals such as \"Incorrect\n"
    "state\" are replies too); 1 the service could not be reached, is not\n"
    "trusted, or did not answer in time; 2 usage error or a request longer than\n"
    "1023 bytes.\n";

// Holds what was given before COMMAND. main fills it once and hands it to the command's function,
// which passes the bound on to its ControlClient or its own options.
struct Options {
    std::chrono::milliseconds bound = kDefaultBound;
};

// Gives back the exit status 2, so a caller can report and leave in one return statement. An empty
// message prints just the hint, for the cases where getopt_long has already named the bad option.
// An empty command means that no command of the client's own is concerned, and the general usage
// line is printed.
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
    // write() may take only part of the data, for example when standard output is a pipe, so the
    // loop goes on from the first byte not yet taken. It works by size and not by a terminating
    // zero, so a reply holding zero bytes is printed whole.
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(STDOUT_FILENO, data.data() + done, data.size() - done);
        // A signal that arrived before any byte was written is no error: the same piece is tried
        // again.
        if (n < 0 && errno == EINTR) continue;
        // A return of 0 also ends the loop, which could otherwise spin without progress. After a
        // negative return errno is left as write() set it, and runRaw prints it.
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Help that was asked for is a success and goes to standard output, unlike the hints of
// usageError. Status 1 means it could not be written.
int printHelp(const std::string& text) { return writeStdout(text) ? 0 : 1; }

int runHelp(const Options&, const std::vector<std::string>&)
{
    // The first piece is made a std::string because two character arrays cannot be joined with +.
    // The whole text then goes out through one writeStdout call.
    return printHelp(std::string(kUsageHead) + kSyncHelp + "\n" + kWatchHelp + "\n" + kProbeHelp + "\n" +
                     kStatusHelp + kRawHelp);
}

// The raw form: the words go to the service as one request and the reply is
// printed byte for byte. Only on a terminal does a reply that does not end
// in a line feed get one, so that the shell's prompt starts on its own line;
// an empty reply prints nothing.
int runRaw(const Options& options, const std::vector<std::string>& words)
{
    // Words are joined without quoting: "set", "-c", "8" becomes "set -c 8". A word that the shell
    // kept together, such as "-c 8", gives the same request, because the service splits it again.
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
        // A request that is too long is the caller's mistake, hence the usage status 2. The other
        // failures concern reaching or hearing the service and give 1.
        return outcome == ControlClient::TOO_LONG ? 2 : 1;
    }
    // "Incorrect state" without a line feed goes to a pipe as its 15 bytes, and to a terminal as
    // 16. Scripts therefore see exactly what the service sent.
    if (!reply.empty() && reply.back() != '\n' && isatty(STDOUT_FILENO)) reply += '\n';
    if (!writeStdout(reply)) {
        // errno still comes from the failed write, as nothing is called between it and this
        // message that would change it on purpose.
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
    // Needs at least one word, the command itself. The label becomes "tvxSyncCtl sync" for the
    // word "sync" and takes the place of argv[0], which getopt_long puts in front of its messages.
    CommandLine(const std::vector<std::string>& words) : label_(std::string(kProgram) + " " + words[0])
    {
        args_.push_back(&label_[0]);
        // All copies are made before the first pointer is taken. Were both done in one loop, a
        // growing copies_ could move its strings and leave earlier pointers in args_ dangling.
        for (size_t i = 1; i < words.size(); ++i) {
            copies_.push_back(words[i]);
        }
        for (std::string& c : copies_) args_.push_back(&c[0]);
        // The closing null pointer that an argv array has by convention; next() leaves it out of
        // the count.
        args_.push_back(nullptr);
        // In glibc, 0 makes getopt_long start over and set up its hidden scan state afresh. That
        // state is global, so only one CommandLine can be in use at a time: building a second one
        // would reset the scan of the first.
        optind = 0;
    }
    int next(const char* shortOptions, const option* longOptions)
    {
        // Returns the option's letter or LongOnly value, '?' after a bad option, and -1 at the
        // end. The option's argument arrives in the global optarg, which points into copies_ and
        // so lives no longer than this object. Words that are no options are moved behind the
        // options on the way.
        return getopt_long(static_cast<int>(args_.size()) - 1, args_.data(), shortOptions, longOptions, nullptr);
    }
    // The words left after the options.
    bool hasOperands() const { return optind < static_cast<int>(args_.size()) - 1; }
    // Only to be called when hasOperands() is true; otherwise it would build a string from the
    // closing null pointer. It names the first leftover word, and the callers report just that
    // one.
    std::string operand() const { return args_[static_cast<size_t>(optind)]; }

private:
    // Storage for args_[0], kept as a member so that the pointer stays valid during the scan.
    std::string label_;
    // Own, writable copies, since the words are const and getopt_long takes pointers to plain
    // char.
    std::vector<std::string> copies_;
    // Points into label_ and copies_, so neither may change after the constructor. getopt_long
    // reorders these pointers, not the strings behind them.
    std::vector<char*> args_;
};

// A SIZE option's value; false (with a message) when it is not one.
bool sizeOption(const char* name, const char* value, uint64_t* out, std::string* message)
{
    // On failure the option's name and the text as typed go into the message, as in "bad --length
    // '12X'", so the user can tell which of several sizes is meant.
    if (parseSize(value, out)) return true;
    *message = std::string("bad ") + name + " '" + value +
               "': give a whole number of bytes with an optional K, M, G or T (1024-based)";
    return false;
}

// A 32-bit option (block size, alignment, count) whose value the service
// keeps in 32 bits.
bool size32Option(const char* name, const char* value, uint32_t* out, std::string* message)
{
    // Parsed in 64 bits first, so that a large value is seen as large instead of being cut to its
    // low 32 bits.
    uint64_t v = 0;
    if (!sizeOption(name, value, &v, message)) return false;
    // The limit is that of a signed 32-bit number although the result is unsigned: 2G is
    // 2147483648, one above it, and is refused.
    if (v > INT32_MAX) {
        *message = std::string(name) + " must be between 1 and 2147483647, not " + value;
        return false;
    }
    *out = static_cast<uint32_t>(v);
    return true;
}

// A count is a plain decimal number, stricter than a SIZE: "128" passes, while "1K", "0x10", "-4"
// and "" are refused here before parseSize sees them.
bool countOption(const char* value, uint32_t* out, std::string* message)
{
    uint64_t v = 0;
    // The test for an empty value is needed because strspn and strlen are both 0 for it and would
    // compare equal.
    bool digits = *value != '\0' && std::strspn(value, "0123456789") == std::strlen(value);
    if (!digits || !parseSize(value, &v) || v > UINT32_MAX) {
        *message = std::string("bad --count '") + value + "': give a whole number of buffers";
        return false;
    }
    *out = static_cast<uint32_t>(v);
    return true;
}

// Values for options without a short letter. They start at 256, above every character code, so
// that they cannot collide with a letter or with the '?' of a bad option in the same switch.
enum LongOnly { OPT_SOURCE_OFFSET = 256, OPT_DEST_OFFSET, OPT_ALIGN, OPT_MICROSCAN, OPT_VERIFY, OPT_MAX_RATE, OPT_JSON };

// Turns the words into SyncOptions and leaves the job itself to runSync. Nothing is sent to the
// service from here, so a usage error cannot leave a job half set up.
int runSyncCommand(const Options& options, const std::vector<std::string>& words)
{
    static const option longOptions[] = {
        {"source", required_argument, nullptr, 's'},
        {"dest", required_argument, nullptr, 'd'},
        {"length", required_argument, nullptr, 'l'},
        {"block-size", required_argument, nullptr, 'b'},
        {"count", required_argument, nullptr, 'c'},
        {"source-offset", required_argument, nullptr, OPT_SOURCE_OFFSET},
        {"dest-offset", required_argument, nullptr, OPT_DEST_OFFSET},
        {"align", required_argument, nullptr, OPT_ALIGN},
        {"microscan", no_argument, nullptr, OPT_MICROSCAN},
        {"verify", no_argument, nullptr, OPT_VERIFY},
        {"max-rate", required_argument, nullptr, OPT_MAX_RATE},
        {"quiet", no_argument, nullptr, 'q'},
        {"json", no_argument, nullptr, OPT_JSON},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    SyncOptions o;
    o.bound = options.bound;
    // The defaults for block size and count depend on --microscan, which may stand anywhere on the
    // line. These flags remember what the user chose, and the gaps are filled only after the whole
    // line is read.
    bool haveSource = false, haveDest = false, blockSizeGiven = false, countGiven = false;
    std::string message;
    CommandLine line(words);
    int c;
    while ((c = line.next("s:d:l:b:c:qh", longOptions)) != -1) {
        // Cases that parse a value clear this, and the check below the switch then reports the
        // message they left. The first bad value ends the parsing.
        bool ok = true;
        switch (c) {
        case 's': o.job.source = optarg; haveSource = true; break;
        case 'd': o.job.dest = optarg; haveDest = true; break;
        // lengthGiven is kept apart from the value, so that runSync can tell an explicit --length
        // 0 from a missing option.
        case 'l': ok = sizeOption("--length", optarg, &o.job.length, &message); o.lengthGiven = true; break;
        case 'b':
            ok = size32Option("--block-size", optarg, &o.job.blockSize, &message);
            blockSizeGiven = true;
            break;
        case 'c':
            ok = countOption(optarg, &o.job.blockCount, &message);
            countGiven = true;
            break;
        case OPT_SOURCE_OFFSET: ok = sizeOption("--source-offset", optarg, &o.job.sourceOffset, &message); break;
        case OPT_DEST_OFFSET: ok = sizeOption("--dest-offset", optarg, &o.job.destOffset, &message); break;
        case OPT_ALIGN: ok = size32Option("--align", optarg, &o.job.alignSize, &message); break;
        case OPT_MICROSCAN: o.job.microscan = true; break;
        case OPT_VERIFY: o.verify = true; break;
        case OPT_MAX_RATE:
            ok = sizeOption("--max-rate", optarg, &o.maxRate, &message);
            // parseSize takes 0 as a number, so the zero rate is refused separately. Testing ok
            // first keeps the message about a malformed value from being replaced.
            if (ok && o.maxRate == 0) {
                message = "--max-rate must be above 0";
                ok = false;
            }
            break;
        case 'q': o.quiet = true; break;
        case OPT_JSON: o.json = true; break;
        // Acts as soon as it is met: "sync --help --length x" prints the help, while "sync
        // --length x --help" has already failed on the length.
        case 'h': return printHelp(kSyncHelp);
        // getopt_long has printed what was wrong with the option, so only the hint is added.
        default: return usageError("", "sync");
        }
        if (!ok) return usageError(message, "sync");
    }
    // Checked after the loop because only then are all stray words gathered at the end. A
    // forgotten option name, as in "sync /dev/sdb", ends up here.
    if (line.hasOperands()) return usageError("unexpected argument '" + line.operand() + "'", "sync");
    if (!haveSource || !haveDest) return usageError("sync needs --source and --dest", "sync");
    // In compare mode the block size that JobParams starts with stays in place; only a whole copy
    // gets the larger one.
    if (!blockSizeGiven && !o.job.microscan) o.job.blockSize = kWholeCopyBlockSize;
    // Each default is filled in on its own. "sync -b 1M" copies with 4 buffers of 1 MiB, 4 MiB in
    // all, and "sync --microscan -c 64" keeps its 64 buffers.
    if (!countGiven) o.job.blockCount = o.job.microscan ? kCompareCount : kWholeCopyCount;
    return runSync(o);
}

// No option here takes a value, so there is no message to carry: what can go wrong is an option
// getopt_long rejects or a stray word.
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

// The options before COMMAND are not used: --timeout is accepted in front of probe but has no
// effect on it, as the bound is not handed to runProbe.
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
            // Shares the 32-bit limit with sync. Whether the size suits the digest command, a
            // multiple of 512 below 256 KiB, is not tested at this point.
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

// `status --json`; `status --help`. Any other status request takes the raw
// form.
int runStatusJson(const Options& options, const std::vector<std::string>& words)
{
    // main calls this with exactly two words, so words[1] exists. Help is answered before a client
    // is made and works without a running service.
    if (words[1] == "--help" || words[1] == "-h") return printHelp(kStatusHelp);
    ControlClient client(kServiceSocketPath, options.bound);
    std::string reply, error;
    if (client.exchange("status", &reply, &error) != ControlClient::OK) {
        std::fprintf(stderr, "%s: %s\n", kProgram, error.c_str());
        return 1;
    }
    JobStatus st;
    // A reply can arrive and still not be a status text. It is then shown on standard error with
    // status 1, so a script never gets anything but JSON on standard output.
    if (!parseStatus(reply, &st)) {
        std::fprintf(stderr, "%s: the service's reply is not a status text: %s\n", kProgram, reply.c_str());
        return 1;
    }
    // The line feed is added on a pipe as well, unlike in the raw form, since this output is the
    // client's own and not a reply passed on.
    return writeStdout(statusJson(st) + "\n") ? 0 : 1;
}

// Parses "--timeout SECONDS" or "--timeout=SECONDS" at argv[*i]; advances *i
// past what it used. Returns false (with *message) when the value is bad.
bool parseTimeout(int argc, char** argv, int* i, Options* options, std::string* message)
{
    const char* arg = argv[*i];
    const char* value = nullptr;
    // 10 is the length of "--timeout=", so value starts right behind the equals sign. For a bare
    // "--timeout=" it is empty and is refused below.
    if (std::strncmp(arg, "--timeout=", 10) == 0) {
        value = arg + 10;
    } else if (*i + 1 < argc) {
        // Moves to the value, and the increment at the end moves past it. With "--timeout 5
        // status" the index goes from 1 to 2 to 3; with "--timeout=5 status" it goes from 1 to 2.
        value = argv[++*i];
    } else {
        *message = "--timeout needs a number of seconds";
        return false;
    }
    char* end = nullptr;
    // strtod sets errno on a range error but does not clear it on success, so an older error would
    // make a good value look bad.
    errno = 0;
    // Fractions are allowed, as in "0.5". strtod also reads "inf" and "nan", which is why the
    // check below asks for a finite value.
    double s = std::strtod(value, &end);
    // At most a day: a longer wait is a mistake, and it keeps the
    // milliseconds well inside an int for poll().
    if (end == value || *end != '\0' || errno != 0 || !std::isfinite(s) || s <= 0 || s > 86400) {
        *message = std::string("bad --timeout '") + value + "': give a number of seconds above 0, at most 86400";
        return false;
    }
    // 1.5 seconds becomes 1500 ms, and the longest value allowed, 86400, becomes 86400000 ms.
    long long ms = std::llround(s * 1000);
    // A tiny value such as 0.0004 rounds to 0 ms; it is raised to 1 so that a timeout above 0
    // stays above 0.
    options->bound = std::chrono::milliseconds(ms > 0 ? ms : 1);
    ++*i;
    return true;
}

}  // namespace

// Reads the client's options up to the first other word, then chooses by that word. What each
// command's function returns becomes the exit status.
int main(int argc, char** argv)
{
    Options options;
    int i = 1;
    // The option may be repeated, and the last one counts. It is recognised only before COMMAND:
    // in "status --timeout 5" it belongs to the words and goes to the service with them.
    while (i < argc && (std::strcmp(argv[i], "--timeout") == 0 || std::strncmp(argv[i], "--timeout=", 10) == 0)) {
        std::string message;
        if (!parseTimeout(argc, argv, &i, &options, &message)) return usageError(message);
    }
    std::vector<std::string> words(argv + i, argv + argc);
    // No command at all is a usage error with status 2, whereas --help prints the full text and
    // gives 0.
    if (words.empty()) return usageError("");
    const std::string& first = words[0];
    // Only the option form is answered here. The word "help" is a command of the service and takes
    // the raw form.
    if (first == "--help" || first == "-h") return runHelp(options, words);
    if (first == "sync") return runSyncCommand(options, words);
    if (first == "watch") return runWatchCommand(options, words);
    if (first == "probe") return runProbeCommand(options, words);
    // The exact count keeps the rest of status raw: "status" alone prints the service's text, and
    // "status --json x" is sent on as it stands.
    if (first == "status" && words.size() == 2 &&
        (words[1] == "--json" || words[1] == "--help" || words[1] == "-h")) {
        return runStatusJson(options, words);
    }
    // An unknown or mistyped command is not caught by the client. It is sent, and the service's
    // reply is the answer, with status 0 when one arrives.
    return runRaw(options, words);
}
