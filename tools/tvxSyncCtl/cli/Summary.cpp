/*
 * Renders a run's record as one JSON object or as text lines and writes it to standard output.
 * printSummary() picks one of two builders, which only read the record and append its parts in a
 * fixed order. Parts the run did not reach are left out, as told by the record's flags, by
 * negative numbers or by empty strings. The byte figures of both forms come from runFigures(),
 * which covers all the run's jobs, while the JSON's status object describes only the last one.
 */
#include "Summary.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "Format.h"
#include "Job.h"

namespace {

// These words are part of the JSON format; an outcome without a case of its own reads "failed".
const char* verifyWord(VerifyResult::Outcome o)
{
    switch (o) {
    case VerifyResult::EQUAL: return "equal";
    case VerifyResult::DIFFER: return "differ";
    case VerifyResult::INTERRUPTED: return "interrupted";
    default: return "failed";
    }
}

// `unix` (seconds) as ISO 8601 local time with milliseconds and the zone's
// offset: "2026-12-16T03:00:12.345+01:00".
std::string isoTime(double unix)
{
    const time_t whole = static_cast<time_t>(unix);
    struct tm t;
    localtime_r(&whole, &t);
    char date[64], zone[16];
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &t);
    std::strftime(zone, sizeof zone, "%z", &t);  // "+0100"
    char out[96];
    // The milliseconds are cut off, not rounded: .9996 gives 999, where rounding would give a
    // four-digit 1000. The zone is split after its third character, as strftime writes no colon:
    // "+0100" becomes "+01:00".
    std::snprintf(out, sizeof out, "%s.%03d%.3s:%s", date, static_cast<int>((unix - static_cast<double>(whole)) * 1000),
                  zone, zone + 3);
    return out;
}

// The range line's words after its length: the mode and the blocks of the
// run's first job, and of the whole copy past the digests' reach when the
// run's range goes on past it.
std::string rangeWords(const RunRecord& s, const JobStatus& first)
{
    uint64_t block = 0;
    parseSize(first.value("BlockSize"), &block);
    const std::string blocks = "blocks of " + formatBytes(block);
    // The run's first job was already a whole copy, yet past the reach: there was no compare part,
    // and the words say why compare mode copied everything.
    if (!first.microscan && s.pastReach && s.haveStatus) {
        return "compare mode past the digests' reach: a whole copy, " + blocks;
    }
    std::string words = std::string(first.microscan ? "compare mode" : "whole copy") + ", " + blocks;
    if (first.microscan && s.pastReachBlockSize > 0) {
        words += "; past the digests' reach a whole copy, blocks of " + formatBytes(s.pastReachBlockSize);
    }
    return words;
}

std::string summaryJson(const RunRecord& s)
{
    char num[64];
    // These four fields are always there. Each later part brings its own leading comma, so the
    // object stays well formed whichever parts are left out.
    std::string out = "{\"format_version\":" + std::to_string(kSummaryFormatVersion) +
                      ",\"result\":" + jsonString(s.result) + ",\"exit_code\":" + std::to_string(s.exitCode) +
                      ",\"message\":" + jsonString(s.message);
    if (s.startTime > 0) out += ",\"start\":" + jsonString(isoTime(s.startTime));
    if (s.endTime > 0) out += ",\"end\":" + jsonString(isoTime(s.endTime));
    if (s.seconds >= 0) {
        std::snprintf(num, sizeof num, "%.3f", s.seconds);
        out += std::string(",\"seconds\":") + num;
    }
    // Three states: negative is left out, 0 is false, anything above is true.
    if (s.released >= 0) out += std::string(",\"released\":") + (s.released ? "true" : "false");
    if (!s.resumeFile.empty()) {
        // "kept" is derived from the error: an empty resumeError means that the resume point was
        // kept.
        out += ",\"resume\":{\"file\":" + jsonString(s.resumeFile) + ",\"resumed_at\":" +
               std::to_string(s.resumedAt) + ",\"whole_length\":" + std::to_string(s.wholeLength) +
               ",\"kept\":" + (s.resumeError.empty() ? "true" : "false");
        if (!s.resumeError.empty()) out += ",\"error\":" + jsonString(s.resumeError);
        out += "}";
    }
    if (s.haveStatus) out += ",\"status\":" + statusJson(s.status);
    // The earlier part alone is enough, so these figures can appear without a status object when
    // the last job's status is missing.
    if (s.haveStatus || s.haveEarlierPart) {
        // The run's figures over its jobs (`status` is the last one's).
        const RunFigures f = runFigures(s);
        out += ",\"equal_bytes\":" + std::to_string(f.equal) + ",\"copied_bytes\":" + std::to_string(f.copied) +
               ",\"copied_past_digest_reach_bytes\":" + std::to_string(f.copiedPastReach);
    }
    if (s.haveReport) {
        out += ",\"no_digest_bytes\":" + std::to_string(s.noDigestSize) +
               ",\"failed_digest_commands\":" + std::to_string(s.failedDigestCommands);
    }
    if (s.verified) {
        // The offsets listed count from the start of the range, not of a disk; the text form adds
        // the disks' own offsets.
        out += ",\"verify\":{\"result\":" + jsonString(verifyWord(s.verify.outcome)) +
               ",\"compared_bytes\":" + std::to_string(s.verify.compared) +
               ",\"differing_blocks\":" + std::to_string(s.verify.differingBlocks) + ",\"first_differences\":[";
        for (size_t i = 0; i < s.verify.firstDifferences.size(); ++i) {
            if (i > 0) out += ",";
            out += std::to_string(s.verify.firstDifferences[i]);
        }
        out += "]";
        if (!s.verify.error.empty()) out += ",\"error\":" + jsonString(s.verify.error);
        out += "}";
    }
    return out + "}\n";
}

// The rounded size is for reading, the exact count for comparing with other figures.
std::string bytesAndCount(uint64_t n) { return formatBytes(n) + " (" + std::to_string(n) + " bytes)"; }

std::string summaryText(const RunRecord& s)
{
    std::string out = s.message + "\n";
    // The takeover is tested first because such a job may also have begun at 0, and would
    // otherwise be reported as a fresh start.
    if (!s.resumeFile.empty() && s.tookOver) {
        out += "  resumed   by taking over the service's job of this sync, which began at " + bytesAndCount(s.resumedAt) +
               " of " + formatBytes(s.wholeLength) + " (" + s.resumeFile + ")\n";
    } else if (!s.resumeFile.empty() && s.resumedAt == 0) {
        out += "  resume    starting at 0 of " + formatBytes(s.wholeLength) + " (" + s.resumeFile + ")\n";
    } else if (!s.resumeFile.empty()) {
        out += "  resumed   at " + bytesAndCount(s.resumedAt) + " of " + formatBytes(s.wholeLength) + " (" +
               s.resumeFile + "); this run's job is the rest\n";
    }
    // A line of its own after the one above, since keeping the resume point can fail however the
    // run began.
    if (!s.resumeFile.empty() && !s.resumeError.empty()) out += "  resume    NOT KEPT: " + s.resumeError + "\n";
    if (s.haveStatus || s.haveEarlierPart) {
        // Disks, offsets and mode are those of the run's first job: a second job covers only the
        // rest and starts further on, so its values would misstate the range.
        const JobStatus& first = s.haveEarlierPart ? s.earlierPart : s.status;
        const RunFigures f = runFigures(s);
        char line[256];
        out += "  source    " + first.value("SourceDisk") + " from byte " + first.value("SourceOffset") + "\n";
        out += "  dest      " + first.value("DestinationDisk") + " from byte " + first.value("DestinationOffset") + "\n";
        out += "  range     " + bytesAndCount(f.length) + ", " + rangeWords(s, first) + "\n";
        out += "  done      " + bytesAndCount(f.done);
        if (s.seconds >= 0) {
            // Without a recorded average it is worked out from the bytes done, in units of 1048576
            // bytes. The time counts as at least 0.05 s, so a run of 0 s does not divide by zero:
            // 1 MiB in 0.01 s shows as 20.0 MB/s.
            const double average =
                s.averageMBs >= 0 ? s.averageMBs : static_cast<double>(f.done) / 1048576 / std::max(s.seconds, 0.05);
            std::snprintf(line, sizeof line, " in %.1f s, %.1f MB/s average", s.seconds, average);
            out += line;
        }
        out += "\n";
        if (first.microscan) {
            // The share is of the whole range, not of the bytes done: 12 GiB equal in a range of
            // 16 GiB is 75.0%, also when the run stopped early. An empty range gives 0.
            double pct = f.length == 0 ? 0 : 100.0 * static_cast<double>(f.equal) / static_cast<double>(f.length);
            std::snprintf(line, sizeof line, ", %.1f%% of the range: never read from the source\n", pct);
            out += "  equal     " + bytesAndCount(f.equal) + line;
        }
        out += "  copied    " + bytesAndCount(f.copied) + "\n";
        if (s.haveStatus && s.pastReach) {
            out += "  past 2TiB " + bytesAndCount(f.copiedPastReach) +
                   " of it copied whole, without digests: the digest command's sector numbers have 32 bits and "
                   "reach only the first 2 TiB of the source\n";
        }
        // Left out when every block had its digest, so the line appears only when there is
        // something to look up.
        if (s.haveReport && s.noDigestSize > 0) {
            out += "  no digest " + bytesAndCount(s.noDigestSize) +
                   " of it copied without a comparison: the storage server gave no digest for them (" +
                   std::to_string(s.failedDigestCommands) + " failed digest commands; the service's log names them)\n";
        }
    }
    if (s.verified) {
        const VerifyResult& v = s.verify;
        switch (v.outcome) {
        case VerifyResult::EQUAL:
            out += "  verified  the destination equals the source over the whole range (read on this host)\n";
            break;
        case VerifyResult::DIFFER:
            out += "  verified  " + std::to_string(v.differingBlocks) + " blocks DIFFER; the first differing bytes:\n";
            for (uint64_t off : v.firstDifferences) {
                // Each difference is given three ways. With a source offset of 1048576 and a
                // destination offset of 0, range offset 4096 is source byte 1052672 and
                // destination byte 4096.
                out += "              range offset " + std::to_string(off) + " (source byte " +
                       std::to_string(s.sourceOffset + off) + ", destination byte " +
                       std::to_string(s.destOffset + off) + ")\n";
            }
            break;
        case VerifyResult::INTERRUPTED:
            out += "  verified  not finished: interrupted after " + bytesAndCount(v.compared) + "\n";
            break;
        // The comparison itself failed, so nothing is said about whether the disks are equal.
        default:
            out += "  verified  not finished: " + v.error + "\n";
            break;
        }
    }
    // Only an exact 0 is reported; a negative value means that there is nothing to say about a
    // release.
    if (s.released == 0) out += "  released  no\n";
    return out;
}

}  // namespace

void printSummary(const RunRecord& s, bool json)
{
    // The text is built whole before the first byte is written, and flushed so that it is out
    // before the caller goes on.
    std::string text = json ? summaryJson(s) : summaryText(s);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}
