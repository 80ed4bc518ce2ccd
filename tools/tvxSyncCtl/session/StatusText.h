#ifndef TVXSYNCCTL_STATUSTEXT_H
#define TVXSYNCCTL_STATUSTEXT_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "JobState.h"

// The status text of the service ("Status=Running\nSourceDisk=...\n..."),
// parsed. Plain value.
struct JobStatus {
    // Every "Key=value" line, in the order of the text (blank lines skipped).
    std::vector<std::pair<std::string, std::string>> lines;

    JobState state = JobState::Null;  // Status
    uint64_t length = 0;
    uint64_t readLocalSize = 0;
    uint64_t sameDataSize = 0;
    uint64_t readRemoteSize = 0;
    uint64_t writeLocalSize = 0;
    double currentSpeed = 0;  // MB/s, 1 MB = 1048576 bytes
    double averageSpeed = 0;
    bool microscan = false;

    // The value of `key` ("" when the text has no such line).
    std::string value(const std::string& key) const;
};

// The bytes of the job's range that hold the source's data by its status:
// those found equal and those written. What was only read is not among
// them: a full or read-only destination reads on ahead of what it takes.
uint64_t doneBytes(const JobStatus& status);

// Parses a status reply. False when `text` is not one (no Status line, a
// state the service does not name, or a counter that is not a number).
bool parseStatus(const std::string& text, JobStatus* status);

// The status as one JSON object with the service's own field names: counters
// and parameters as numbers, MicroScan as a boolean, the speeds as numbers
// of MB/s, every other value as a string.
std::string statusJson(const JobStatus& status);

// `text` as a JSON string literal, quotes included. Bytes that are not valid
// UTF-8 are written as \u00XX of their value.
std::string jsonString(const std::string& text);

#endif
