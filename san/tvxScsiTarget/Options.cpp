/*
 * Turns the command line into one Options value and supplies the two texts that go with it, the
 * help page and the disks' serial numbers. The parser walks the arguments once with getopt_long,
 * checks each value's range as it is stored, and checks what concerns the whole line after the
 * loop. It keeps its scan position in getopt's global variables, so two threads must not parse at
 * once. The ranges in the help text are written by hand and have to be changed together with the
 * limits in the parser.
 */
#include "Options.h"

#include <getopt.h>

#include <cstdio>

#include "ParseNumber.h"

namespace scsitarget {

// Returned as a string, not printed, because main sends it to stdout for --help and to stderr
// after a parse error.
std::string usage()
{
    return "Usage: tvxScsiTarget --export PATH [--export PATH ...] [options]\n"
           "\n"
           "Serves each PATH (an image file or block device of whole 512-byte sectors) as a\n"
           "SCSI disk of this host through the kernel's SCSI target: a userspace backstore\n"
           "(target_core_user) behind a loopback fabric (tcm_loop), set up through configfs.\n"
           "Each disk answers the storage server's digest command (READ BUFFER, mode 01h).\n"
           "Prints \"PATH /dev/sdX /dev/sgN\" for each disk once the kernel has made both\n"
           "nodes, serves until SIGTERM or SIGINT, then removes what it created in configfs\n"
           "(SIGUSR1 ends a stall). Needs root.\n"
           "\n"
           "Faults (digest commands are every READ BUFFER a disk receives, numbered from 1\n"
           "on each disk):\n"
           "  --unit-attention-at N      digest command N only: CHECK CONDITION, UNIT\n"
           "                             ATTENTION, ASC 0x29 (power on or reset)\n"
           "  --refuse-after N           digest commands after the Nth: CHECK CONDITION,\n"
           "                             ILLEGAL REQUEST, INVALID FIELD IN CDB\n"
           "  --short-at N               digest command N only: half of its digests sent\n"
           "  --stall-after N            digest commands after the Nth are held until\n"
           "                             SIGUSR1; then the held ones are answered, late\n"
           "  --stall-at N               digest command N only: never answered (the kernel\n"
           "                             fails it after the backstore's command time-out)\n"
           "  --delay-ms N               every digest reply waits N ms\n"
           "  --medium-error FIRST-LAST  reads of sectors FIRST to LAST (and digests over\n"
           "                             them) fail: MEDIUM ERROR, UNRECOVERED READ ERROR\n"
           "  --cmd-time-out SECONDS     how long the kernel waits for an answer before it\n"
           "                             fails a command itself (default: the kernel's, 30)\n"
           "\n"
           "Other options:\n"
           "  --serial-id N              make the disks' serial numbers (and the device\n"
           "                             identifier of INQUIRY page 83h) of N, 0 to\n"
           "                             16777215, instead of the process id: the disks then\n"
           "                             keep their identity from one run to the next\n"
           "  --help                     print this text and exit\n"
           "\n"
           "Exit status: 0 after --help or SIGTERM/SIGINT; 1 when an export or the kernel's\n"
           "target cannot be set up (what was created is removed); 2 for a wrong command\n"
           "line.\n";
}

// The mask and the remainder keep the result at 11 characters whatever comes in, a process id
// above 24 bits included. For example, id 0x1234567 and k 3 give TVX23456703.
std::string diskSerial(unsigned id, unsigned k)
{
    char serial[32];
    std::snprintf(serial, sizeof serial, "TVX%06X%02u", id & 0xFFFFFF, k % 100);
    return serial;
}

// Starts from a fresh Options, so nothing survives from an earlier call. An option given twice
// keeps its last value, while --export adds to the list. After false, *options may hold the values
// read before the error.
bool parseOptions(int argc, char** argv, Options* options, std::string* error)
{
    // The codes start above every character value, so none can be mistaken for the '?' that
    // getopt_long returns on an error.
    enum {
        kExport = 256, kUnitAttention, kRefuse, kShort, kStallAfter, kStallAt, kDelay, kMedium, kTimeOut, kSerialId, kHelp
    };
    static const option longOptions[] = {
        {"export", required_argument, nullptr, kExport},
        {"unit-attention-at", required_argument, nullptr, kUnitAttention},
        {"refuse-after", required_argument, nullptr, kRefuse},
        {"short-at", required_argument, nullptr, kShort},
        {"stall-after", required_argument, nullptr, kStallAfter},
        {"stall-at", required_argument, nullptr, kStallAt},
        {"delay-ms", required_argument, nullptr, kDelay},
        {"medium-error", required_argument, nullptr, kMedium},
        {"cmd-time-out", required_argument, nullptr, kTimeOut},
        {"serial-id", required_argument, nullptr, kSerialId},
        {"help", no_argument, nullptr, kHelp},
        {nullptr, 0, nullptr, 0},
    };
    *options = Options();
    // With glibc, 0 makes getopt start afresh, so the function can be called more than once in a
    // process.
    optind = 0;
    // Silences getopt's own messages; the caller prints *error instead.
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, "", longOptions, nullptr)) != -1) {
        unsigned long long v = 0;
        const char* name = optind > 0 && optind <= argc ? argv[optind - 1] : "";
        // Returns false so that a case can set the message and leave in one statement.
        auto bad = [&]() {
            *error = std::string("invalid value for ") + name + ": '" + (optarg ? optarg : "") + "'";
            return false;
        };
        // The largest signed 64-bit value, so the casts to long long below cannot turn negative.
        const unsigned long long kCount = 0x7FFFFFFFFFFFFFFFULL;
        // "-at N" names a command (from 1); "-after N" a count (from 0).
        auto command = [&](long long* to) {
            if (!parseNumber(optarg, kCount, &v) || v == 0) return bad();
            *to = static_cast<long long>(v);
            return true;
        };
        // Zero is accepted here: --refuse-after 0 refuses every digest command from the first on.
        auto count = [&](long long* to) {
            if (!parseNumber(optarg, kCount, &v)) return bad();
            *to = static_cast<long long>(v);
            return true;
        };
        switch (c) {
        case kExport: options->exports.push_back(optarg); break;
        case kUnitAttention:
            if (!command(&options->faults.unitAttentionAt)) return false;
            break;
        case kRefuse:
            if (!count(&options->faults.refuseAfter)) return false;
            break;
        case kShort:
            if (!command(&options->faults.shortAt)) return false;
            break;
        case kStallAfter:
            if (!count(&options->faults.stallAfter)) return false;
            break;
        case kStallAt:
            if (!command(&options->faults.stallAt)) return false;
            break;
        case kDelay:
            if (!parseNumber(optarg, 3600000, &v)) return bad();
            options->faults.delayMs = static_cast<unsigned>(v);
            break;
        case kMedium: {
            const char* rest = nullptr;
            unsigned long long last = 0;
            // The order of the tests matters: rest is null until the first number has been parsed.
            // "100-103" gives v 100, rest at the '-' and last 103, four sectors; "100-99" is
            // refused and "100-100" is one sector. Dividing the limit by 512 keeps the byte offset
            // of LAST within 63 bits, and FIRST is bounded through LAST.
            if (!parseNumber(optarg, kCount, &v, &rest) || *rest != '-' ||
                !parseNumber(rest + 1, kCount / 512, &last) || last < v) {
                return bad();
            }
            options->mediumError = true;
            options->badFirst = v;
            options->badLast = last;
            break;
        }
        case kTimeOut:
            // Zero is refused because a cmdTimeOut of 0 already means the kernel's default.
            if (!parseNumber(optarg, 3600, &v) || v == 0) return bad();
            options->cmdTimeOut = static_cast<unsigned>(v);
            break;
        case kSerialId:
            // The limit equals the mask in diskSerial, so an accepted number reaches the serial
            // unchanged.
            if (!parseNumber(optarg, 0xFFFFFF, &v)) return bad();
            options->serialId = static_cast<long long>(v);
            break;
        // Parsing goes on, so a wrong option after --help is still an error.
        case kHelp: options->help = true; break;
        default:
            *error = std::string("unknown option or missing value: '") + name + "'";
            return false;
        }
    }
    // getopt_long moves arguments that are not options to the end, so optind now stands at the
    // first of them, if there is one.
    if (optind < argc) {
        *error = std::string("unexpected argument: '") + argv[optind] + "'";
        return false;
    }
    // Comes before the export check, so --help works on its own.
    if (options->help) return true;
    if (options->exports.empty()) {
        *error = "at least one --export PATH is needed";
        return false;
    }
    return true;
}

}  // namespace scsitarget
