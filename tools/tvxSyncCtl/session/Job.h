#ifndef TVXSYNCCTL_JOB_H
#define TVXSYNCCTL_JOB_H

#include <cstdint>
#include <string>

#include "BufferMemory.h"
#include "StatusText.h"

// The parameters of one job as tvxSyncCtl sets it up with `set`. Paths are
// absolute; sizes are bytes. Plain value.
struct JobParams {
    std::string source;
    std::string dest;
    uint64_t sourceOffset = 0;
    uint64_t destOffset = 0;
    uint64_t length = 0;
    uint32_t blockSize = 65536;
    uint32_t blockCount = 16;
    uint32_t alignSize = 512;
    bool microscan = false;
    uint64_t maxRate = 0;  // bytes read from the source per second; 0: no limit
};

// Parses a SIZE of the client's own options: decimal digits with an optional
// K, M, G or T (1024-based, either case). False on anything else (a sign, a
// fraction, an unknown suffix) and on a value beyond 64 bits.
bool parseSize(const std::string& text, uint64_t* value);

// The value of a SIZE option named `label` ("--length"): false with
// *message saying what a SIZE is when `value` is not one.
bool sizeOption(const std::string& label, const std::string& value, uint64_t* out, std::string* message);

// A SIZE option whose value the service keeps in 32 bits (block size,
// alignment): also false above 2147483647.
bool size32Option(const std::string& label, const std::string& value, uint32_t* out, std::string* message);

// The limit of the service that `job` breaks, as one sentence that names
// the option and the limit; "" when the service runs such a job. The checks
// are the service's own (the values its `set` refuses with the bare
// "Incorrect parameters!"), so the two must change together; the memory
// rule is the service's own function (buffersFitMemory). `memoryBytes` is
// this host's physical memory (the service runs on the same host).
std::string brokenLimit(const JobParams& job, uint64_t memoryBytes);

// What keeps `path` from travelling in a `set` request as one word the
// service takes whole (a blank, a tab, another control character, more than
// 255 bytes); "" when nothing. `what` names the option in the message.
std::string pathProblem(const std::string& path, const std::string& what);

// The `set` request for `job`: every parameter of the command language is
// named, sizes in decimal. The rate only when one is asked, or with
// `nameRate` (as --max-rate=0 for none): a service of the command
// language's nine options does not know it. A Free service keeps the rate
// of someone's refused set; setUpJob clears it where echo shows one.
std::string setRequest(const JobParams& job, bool nameRate = false);

// True when the status shows the parameters of a job set up from `job`.
// The protocol carries no job identity, so this is how the client tells its
// own job from one that another client set up after a release. The rate is
// not among them: the status text does not carry it (echo does), and it
// does not change which bytes the job writes.
bool isThisJob(const JobStatus& status, const JobParams& job);

// The parameters of the job that the status `st` shows, in *job (no rate:
// the status does not carry it), such that isThisJob(st, *job) holds; false
// when a value is not a number.
bool jobShown(const JobStatus& st, JobParams* job);

// The parameter lines of a status: what identifies a job.
std::string jobIdentity(const JobStatus& st);

#endif
