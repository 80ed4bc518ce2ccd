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
    bool help = false;
};

// Parses the command line. False with a message in *error when it is wrong.
bool parseOptions(int argc, char** argv, Options* options, std::string* error);
std::string usage();

}  // namespace scsitarget

#endif
