/*
 * Turns the emulator's command line into an Options and supplies the help text that describes it.
 * parseOptions() resets *options to its defaults, lets getopt_long walk the arguments, passes each
 * number through one shared range check, and ends with the checks that need the whole line. It
 * stops at the first error with a message in *error, and *options then keeps whatever was stored
 * before it. The scan's state lives in getopt's globals (optind, optarg, opterr), so two calls
 * must not overlap.
 */
#include "EmuOptions.h"

#include <getopt.h>

#include "ParseNumber.h"
#include "SgEmuProtocol.h"

namespace storageemu {

namespace {

// A window has 128 blocks: more threads than its vectors have nothing to do.
const unsigned kMaxDigestThreads = 64;

}  // namespace

// The defaults quoted here (2, 60000 and 4) are typed by hand and repeat the initialisers in
// Options: change both together.
std::string usage()
{
    return "Usage: tvxStorageEmu --export PATH [--export PATH ...] [options]\n"
           "\n"
           "Emulates a storage server that exports each PATH (an image file or a block\n"
           "device) as one SCSI disk, reachable through the emulated SCSI generic nodes\n"
           "\"/dev/sgN\" of tvxSyncSvcEmu and the tests. Listens on\n"
           "/tmp/tvxStorageEmu.sock, prints \"tvxStorageEmu: ready\" when it answers, and\n"
           "runs until killed (SIGTERM or SIGINT remove the socket; SIGUSR1 ends a stall;\n"
           "SIGUSR2 prints the commands answered and the bytes of their replies so far:\n"
           "\"tvxStorageEmu: commands=N reply-bytes=M\").\n"
           "\n"
           "Options:\n"
           "  --export PATH        export PATH as the next disk (repeatable, at least one)\n"
           "  --first-node N       node number of the first disk (default 2; the last disk's\n"
           "                       node must stay at or below 31)\n"
           "  --sg-timeout-ms N    command time-out advertised to each node (default 60000)\n"
           "  --digest-threads N   threads that read and digest the parts of one window at\n"
           "                       once (default 4; 1 digests on the connection's thread)\n"
           "\n"
           "Misbehaviour (commands are numbered from 1 across all nodes):\n"
           "  --fail-every N       commands N, 2N, ... fail (CHECK CONDITION, MEDIUM ERROR)\n"
           "  --short-every N      replies N, 2N, ... transfer only half of their digests\n"
           "  --delay-ms D         every reply waits D ms\n"
           "  --lie-sector S       every digest of a block that starts at sector S is wrong\n"
           "                       (repeatable)\n"
           "  --stall-after N      commands after the Nth are read but get no reply until\n"
           "                       SIGUSR1; then the held replies go out, late, in order\n"
           "  --one-address        every disk reports the first one's SCSI address, as\n"
           "                       paths to one disk behind nodes of their own do\n"
           "  --help               print this text and exit\n"
           "\n"
           "Exit status: 0 after --help or SIGTERM; 1 when a PATH cannot be exported or\n"
           "another emulator already answers on the socket; 2 for a wrong command line.\n";
}

bool parseOptions(int argc, char** argv, Options* options, std::string* error)
{
    // Starting at 256 keeps the codes clear of every character value, among them the '?' that
    // getopt_long returns for an unknown option or a missing value.
    enum { kExport = 256, kFirstNode, kTimeout, kDigestThreads, kFailEvery, kShortEvery, kDelay, kLie, kStall, kOneAddress, kHelp };
    static const option longOptions[] = {
        {"export", required_argument, nullptr, kExport},
        {"first-node", required_argument, nullptr, kFirstNode},
        {"sg-timeout-ms", required_argument, nullptr, kTimeout},
        {"digest-threads", required_argument, nullptr, kDigestThreads},
        {"fail-every", required_argument, nullptr, kFailEvery},
        {"short-every", required_argument, nullptr, kShortEvery},
        {"delay-ms", required_argument, nullptr, kDelay},
        {"lie-sector", required_argument, nullptr, kLie},
        {"stall-after", required_argument, nullptr, kStall},
        {"one-address", no_argument, nullptr, kOneAddress},
        {"help", no_argument, nullptr, kHelp},
        {nullptr, 0, nullptr, 0},
    };
    *options = Options();
    // With glibc, 0 restarts the scan from scratch, so a second call in one process does not
    // resume where the first one stopped.
    optind = 0;
    // Stops getopt from printing its own message to stderr: the caller gets the error through
    // *error alone.
    opterr = 0;
    int c;
    // getopt_long also takes unambiguous prefixes: --fail 3 means --fail-every 3, while --f also
    // fits --first-node and ends in the default case.
    while ((c = getopt_long(argc, argv, "", longOptions, nullptr)) != -1) {
        unsigned long long v = 0;
        const char* name = optind > 0 && optind <= argc ? argv[optind - 1] : "";
        // Leaves the parsed value in v for the case that called it. hi goes to parseNumber, lo is
        // checked here: --digest-threads 0 fails at v >= 1.
        auto number = [&](unsigned long long lo, unsigned long long hi) {
            if (parseNumber(optarg, hi, &v) && v >= lo) return true;
            *error = std::string("invalid value for ") + name + ": '" + (optarg ? optarg : "") + "'";
            return false;
        };
        switch (c) {
        // Order matters: StorageServer::open() gives export k the node firstNode + k.
        case kExport: options->exports.push_back(optarg); break;
        case kFirstNode:
            if (!number(0, sgemu::kMaxNode)) return false;
            options->firstNode = static_cast<unsigned>(v);
            break;
        case kTimeout:
            if (!number(1, 0x7FFFFFFF)) return false;
            options->sgTimeoutMs = static_cast<unsigned>(v);
            break;
        case kDigestThreads:
            if (!number(1, kMaxDigestThreads)) return false;
            options->digestThreads = static_cast<unsigned>(v);
            break;
        case kFailEvery:
            // 0 is refused because it is the stored value for "off", which execute() tests before
            // it takes the remainder.
            if (!number(1, 0xFFFFFFFF)) return false;
            options->failEvery = static_cast<unsigned>(v);
            break;
        case kShortEvery:
            if (!number(1, 0xFFFFFFFF)) return false;
            options->shortEvery = static_cast<unsigned>(v);
            break;
        case kDelay:
            if (!number(0, 3600000)) return false;
            options->delayMs = static_cast<unsigned>(v);
            break;
        case kLie:
            if (!number(0, 0xFFFFFFFFULL)) return false;
            options->lieSectors.insert(v);
            break;
        case kStall:
            // 0 is a real setting here: holdReply() holds numbers above stallAfter, so 0 holds
            // from command 1 and 2 lets two replies out. "Off" is -1, and the upper limit keeps
            // the cast from turning negative.
            if (!number(0, 0x7FFFFFFFFFFFFFFFULL)) return false;
            options->stallAfter = static_cast<long long>(v);
            break;
        case kOneAddress: options->oneAddress = true; break;
        // Only noted, so a wrong option further along still makes the call fail.
        case kHelp: options->help = true; break;
        default:
            *error = std::string("unknown option or missing value: '") + name + "'";
            return false;
        }
    }
    // glibc moves plain arguments behind the options, so this catches one wherever it stood.
    if (optind < argc) {
        *error = std::string("unexpected argument: '") + argv[optind] + "'";
        return false;
    }
    // Comes before the export checks, so that --help works alone.
    if (options->help) return true;
    if (options->exports.empty()) {
        *error = "at least one --export PATH is needed";
        return false;
    }
    // With first node 30, two exports end at 31 and pass; three end at 32 and are refused. Relies
    // on the empty check above: no exports and first node 0 would wrap the unsigned sum.
    if (options->firstNode + options->exports.size() - 1 > static_cast<unsigned>(sgemu::kMaxNode)) {
        *error = "too many exports: the last node would lie above /dev/sg31";
        return false;
    }
    return true;
}

}  // namespace storageemu
