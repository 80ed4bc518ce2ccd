#ifndef TVX_SCSITARGET_OPTIONS_H
#define TVX_SCSITARGET_OPTIONS_H

#include <string>
#include <vector>

#include "FaultDisk.h"
#include "Types.h"

namespace scsitarget {

struct Options {
    std::vector<std::string> exports;  // --export PATH, in order
    DigestFaults faults;
    bool mediumError = false;          // --medium-error FIRST-LAST
    QWORD badFirst = 0, badLast = 0;   // its sectors
    unsigned cmdTimeOut = 0;           // --cmd-time-out S: the backstore's, 0 for the kernel's default
    long long serialId = -1;           // --serial-id N: what the serial numbers are made of, -1 for the process id
    bool help = false;
};

// The unit serial number of export k of an instance whose serial numbers are
// made of `id`: "TVX", id in six hex digits, k in two decimal digits.
std::string diskSerial(unsigned id, unsigned k);

// Parses the command line. False with a message in *error when it is wrong.
bool parseOptions(int argc, char** argv, Options* options, std::string* error);
std::string usage();

}  // namespace scsitarget

#endif
