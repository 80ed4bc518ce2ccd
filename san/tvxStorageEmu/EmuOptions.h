#ifndef TVX_EMUOPTIONS_H
#define TVX_EMUOPTIONS_H

// The storage emulator's command line.

#include <set>
#include <string>
#include <vector>

#include "Types.h"

namespace storageemu {

struct Options {
    std::vector<std::string> exports;  // --export PATH, in node order
    unsigned firstNode = 2;            // --first-node N: node of the first export
    unsigned sgTimeoutMs = 60000;      // --sg-timeout-ms N, advertised to each node
    unsigned digestThreads = 4;        // --digest-threads N: threads that digest one window
    unsigned failEvery = 0;            // --fail-every N: command N, 2N, ... fails
    unsigned shortEvery = 0;           // --short-every N: reply N, 2N, ... is cut short
    unsigned delayMs = 0;              // --delay-ms D: each reply waits D ms
    std::set<QWORD> lieSectors;        // --lie-sector S: digests of blocks starting at S are wrong
    long long stallAfter = -1;         // --stall-after N: commands after the Nth get no reply
    bool oneAddress = false;           // --one-address: every export reports the first one's scsi_idlun
    bool help = false;                 // --help
};

// Parses the command line. False with a message in *error when it is wrong.
bool parseOptions(int argc, char** argv, Options* options, std::string* error);
// The complete usage text.
std::string usage();

}  // namespace storageemu

#endif
