// libFuzzer target: the option parser of `set` (Controller::parseArgs) on
// whole requests, the command word included. The parser only writes fields;
// it builds and starts nothing. Each input runs on a fresh Controller, and
// the texts it fills must stay terminated within their fields.
#include <getopt.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Controller.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    opterr = 0;  // getopt's own complaints would flood the fuzzer's output
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string request(reinterpret_cast<const char*>(data), size);
    Controller c;
    int rc = c.parseArgs(request.c_str());
    if (rc != 0 && rc != -1) std::abort();
    if (std::memchr(c.srcDisk, '\0', sizeof c.srcDisk) == nullptr) std::abort();
    if (std::memchr(c.destDisk, '\0', sizeof c.destDisk) == nullptr) std::abort();
    // A request without a token is refused and changes nothing.
    if (request.find_first_not_of(" \t", 0) == std::string::npos || request[request.find_first_not_of(" \t")] == '\0') {
        if (rc != -1 || c.srcDisk[0] != '\0' || c.length != 0 || c.blockSize != 65536) std::abort();
    }
    return 0;
}
