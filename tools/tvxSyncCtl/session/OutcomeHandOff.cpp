/*
 * Carries a job's final status and report from the client that releases it to the client that owns
 * it, by way of one file per job number. The writer lays down a head, the status lines and, if
 * there is one, the report; the reader finds the parts by their headings, checks that they
 * describe its own job, and only then removes the file.
 */
#include "OutcomeHandOff.h"

#include <unistd.h>

#include <cstdlib>

#include "LockFiles.h"

namespace {

// The leading newline makes the blank line after the head. The report's heading has none, because
// each status line written before it ends in one.
const char kStatusHead[] = "\n[status]\n";
const char kReportHead[] = "[report]\n";

// The value of "KEY=" on a line of `head`, as a number (0 when none).
uint64_t headNumber(const std::string& head, const std::string& key)
{
    // The newline put in front lets the first line match too, and makes `at` the key's offset in
    // head itself: for "Job=7\n" it is 0, the value starts at 0 + 3 + 1 = 4 and ends at 5, giving
    // "7".
    const size_t at = ("\n" + head).find("\n" + key + "=");
    if (at == std::string::npos) return 0;
    uint64_t v = 0;
    const size_t from = at + key.size() + 1;
    return parseSize(head.substr(from, head.find('\n', from) - from), &v) ? v : 0;
}

}  // namespace

bool handOverOutcome(const ClientLock&, const std::string& socketPath, const JobRef& job, const JobStatus& status,
                     const std::optional<JobReport>& report, std::string* why)
{
    std::string text = "Job=" + std::to_string(job.number) + "\nService=" + std::to_string(job.service) +
                       "\nHandedBy=" + std::to_string(getpid()) + "\n" + kStatusHead;
    for (const auto& kv : status.lines) text += kv.first + "=" + kv.second + "\n";
    if (report) text += kReportHead + reportText(*report);
    return publishFile(jobOutcomePath(socketPath, job.number), text, nullptr, why);
}

std::optional<HandedOutcome> takeHandedOutcome(const std::string& socketPath, const JobRef& job)
{
    const std::string path = jobOutcomePath(socketPath, job.number);
    std::string why, text;
    const int fd = openTrusted(path, false, &why);
    if (fd < 0) return std::nullopt;
    const bool read = readWhole(fd, &text);
    const size_t status = text.find(kStatusHead);
    HandedOutcome out;
    bool ours = read && status != std::string::npos;
    if (ours) {
        const std::string head = text.substr(0, status + 1);
        size_t report = text.find(std::string("\n") + kReportHead, status);
        // The newline found before "[report]" ends the last status line, so it stays with the
        // status.
        const size_t statusEnd = report == std::string::npos ? text.size() : report + 1;
        const size_t from = status + sizeof kStatusHead - 1;
        JobReport r;
        if (report != std::string::npos && parseReport(text.substr(report + 1 + sizeof kReportHead - 1), &r)) {
            out.report = r;
        }
        out.handedBy = static_cast<pid_t>(headNumber(head, "HandedBy"));
        const uint64_t number = headNumber(head, "Job");
        const pid_t service = static_cast<pid_t>(headNumber(head, "Service"));
        // The number is compared on its own because isJob accepts any when the job has none. A
        // report that is present but does not parse spoils the whole hand-off; an absent one does
        // not.
        ours = parseStatus(text.substr(from, statusEnd - from), &out.status) && isFinal(out.status.state) &&
               number == job.number && isJob(job, out.status, service, number) &&
               (report == std::string::npos || out.report.has_value());
    }
    // Consumed once read. Another service's job of the same number is left
    // to the owner of that number (or removed with the leftovers of dead
    // owners, JobOwner.h).
    if (ours) unlinkIfSame(path, fd);
    ::close(fd);
    if (!ours) return std::nullopt;
    return out;
}
