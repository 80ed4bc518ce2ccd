// How a run of sync or watch ends: every way a job's end (or what a watch
// saw) becomes an outcome, and every outcome its exit status, result and
// message, as tables; and the README's exit-status table held to the
// client's.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "RunEnd.h"

namespace {

// Every job row carries this as its progress text, and the expected messages splice it in
// unchanged, as in "Failed after 3.0 MiB of 16.0 MiB".
const char kDone[] = "3.0 MiB of 16.0 MiB";

// Fills the count and the error whatever the outcome, so the rows also show that a field is used
// just where it belongs: the 32 blocks are expected for DIFFER and the read error for FAILED,
// while EQUAL and INTERRUPTED expect no error line although both fields are set.
VerifyResult verified(VerifyResult::Outcome outcome)
{
    VerifyResult v;
    v.outcome = outcome;
    v.differingBlocks = 32;
    v.error = "cannot read /dev/sdb: Input/output error";
    return v;
}

// Each row takes two steps: jobEnding() turns the job's end into a RunEnding, and endOfRun() turns
// that into the outcome, exit status, message and error lines. Nothing beside the job has failed
// here; the next test adds those failures.
TEST(RunEnd, EveryJobEndIsOneOutcome)
{
    // The rows hold the addresses of these four results, so they are named locals that live until
    // the test ends.
    const VerifyResult equal = verified(VerifyResult::EQUAL), differ = verified(VerifyResult::DIFFER),
                       stopped = verified(VerifyResult::INTERRUPTED), broken = verified(VerifyResult::FAILED);
    struct Row {
        const char* what;
        JobEnd end;
        RunOutcome outcome;
        int exitStatus;
        std::string message;
        std::string error;  // the one line for standard error; "" none
    };
    // A null `v` means that no verification ran. An empty `logged` means there is no log line to
    // quote; the error then falls back to naming logPath, which is set in every row but expected
    // in just that one.
    auto job = [](JobState state, bool abortSent, bool verify, const VerifyResult* v, const std::string& logged = "") {
        JobEnd e;
        e.state = state;
        e.abortSent = abortSent;
        e.verify = verify;
        e.verified = v;
        e.done = kDone;
        e.logged = logged;
        e.logPath = "/tmp/tovrex.log";
        return e;
    };
    // A quoted log line is expected word for word in both the message and the error line, its own
    // "Job failed:" and final full stop included.
    const std::string cause = "Job failed: cannot write destination disk /dev/sda at byte 0: Input/output error "
                              "(errno=5).";
    // The same job state can end differently by its two flags. Completed with an abort sent is
    // still a success (0), but with --verify as well it is Interrupted (130), since the
    // verification asked for did not take place. For an Aborted job, abortSent tells this run's
    // own interrupt (130) from another client's abort (1).
    const std::vector<Row> rows = {
        {"completed", job(JobState::Completed, false, false, nullptr), RunOutcome::Completed, 0, "Completed", ""},
        {"completed before the abort took effect", job(JobState::Completed, true, false, nullptr),
         RunOutcome::Completed, 0, "Completed before the abort took effect", ""},
        {"completed before the abort, with --verify to follow", job(JobState::Completed, true, true, nullptr),
         RunOutcome::Interrupted, 130,
         "Completed before the abort took effect; not verified, since it was interrupted", ""},
        {"verified equal", job(JobState::Completed, false, true, &equal), RunOutcome::Verified, 0,
         "Completed and verified: the destination equals the source", ""},
        {"verified with differences", job(JobState::Completed, false, true, &differ), RunOutcome::Differences, 3,
         "Completed, but verification found differences",
         "verification found 32 blocks that differ between the source and the destination"},
        {"verification interrupted", job(JobState::Completed, false, true, &stopped), RunOutcome::Interrupted, 130,
         "Completed; verification interrupted", ""},
        {"verification failed", job(JobState::Completed, false, true, &broken), RunOutcome::Failed, 1,
         "Completed; verification failed", "verification failed: cannot read /dev/sdb: Input/output error"},
        {"failed, the log quoted", job(JobState::Failed, false, false, nullptr, cause), RunOutcome::Failed, 1,
         std::string("Failed after ") + kDone + "; the service's log says: " + cause,
         std::string("the job failed after ") + kDone + "; the service's log says: " + cause},
        {"failed without a log", job(JobState::Failed, false, true, nullptr), RunOutcome::Failed, 1,
         std::string("Failed after ") + kDone,
         std::string("the job failed after ") + kDone +
             "; the service's log /tmp/tovrex.log says why (it is written only when it exists: touch "
             "/tmp/tovrex.log)"},
        {"aborted by this run's interrupt", job(JobState::Aborted, true, true, nullptr), RunOutcome::Interrupted,
         130,
         std::string("Interrupted: the job was aborted after ") + kDone +
             "; the destination is brought up to date only in part",
         ""},
        {"aborted by another client", job(JobState::Aborted, false, false, nullptr), RunOutcome::Aborted, 1,
         std::string("Aborted by another client after ") + kDone, "another client aborted the job"},
    };
    // Only a Completed job that this run did not abort is verified.
    EXPECT_TRUE(verifies(JobState::Completed, false, true));
    // This agrees with the row above that is completed, aborted and to be verified: verifies()
    // says no, so its `verified` is null and the run ends as Interrupted.
    EXPECT_FALSE(verifies(JobState::Completed, true, true));
    EXPECT_FALSE(verifies(JobState::Completed, false, false));
    EXPECT_FALSE(verifies(JobState::Failed, false, true));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const RunEnd end = endOfRun(jobEnding(row.end));
        // Outcomes are compared by their words, so a failure prints "lost" and not an enum's
        // number. The std::string on one side makes the comparison one of contents and not of
        // pointers.
        EXPECT_EQ(outcomeName(row.outcome), std::string(outcomeName(end.outcome)));
        EXPECT_EQ(row.exitStatus, end.exitStatus);
        EXPECT_EQ(row.message, end.message);
        // An empty `error` stands for no line at all, so the expected vector is empty; a vector
        // holding one empty string would be a blank line on standard error and must fail.
        EXPECT_EQ(row.error.empty() ? std::vector<std::string>{} : std::vector<std::string>{row.error}, end.errors);
    }
}

// What the run keeps beside the job (its release, the resume file, the
// metrics file) turns a success into a failure, and only a success.
TEST(RunEnd, ASuccessThatWasNotKeptIsNone)
{
    // The message is a bare "M", so whatever follows it in a row is exactly what endOfRun()
    // appended. The resume file's name is set in every row, yet expected in an error line just
    // where a checkpoint error comes with it.
    auto of = [](RunOutcome outcome) {
        RunEnding e;
        e.outcome = outcome;
        e.message = "M";
        e.resumeFile = "/var/lib/p.resume";
        return e;
    };
    // The error line names the resume file and gives the reason; the text appended to the message
    // gives the reason without the file's name.
    const std::string notKept = "the resume file /var/lib/p.resume does not record how far this run got: No space";
    struct Row {
        const char* what;
        RunEnding ending;
        bool releaseFailed;
        // Empty means that the file was kept or written, or that there was none to write.
        std::string checkpointError, metricsError;
        RunOutcome outcome;
        int exitStatus;
        std::string message;
        // Up to two lines are expected, the resume file's before the metrics file's, and the order
        // counts in the comparison.
        std::vector<std::string> errors;
    };
    // The rows fix which failure wins. A failed release turns Completed and Verified into Lost,
    // but a checkpoint error beats it: with both, the outcome is CheckpointNotKept. Outcomes that
    // were no success keep their own exit status, for instance 3 for Differences and 130 for
    // Interrupted, and just gain the text. Refused leaves out the checkpoint error but still
    // reports the metrics file.
    const std::vector<Row> rows = {
        {"a completed job not released is lost", of(RunOutcome::Completed), true, "", "", RunOutcome::Lost, 1, "M",
         {}},
        {"a verified one too", of(RunOutcome::Verified), true, "", "", RunOutcome::Lost, 1, "M", {}},
        {"differences stay differences", of(RunOutcome::Differences), true, "No space", "", RunOutcome::Differences,
         3, "M; the resume file was not kept up to date: No space", {notKept}},
        {"a failed job not released stays failed", of(RunOutcome::Failed), true, "", "", RunOutcome::Failed, 1, "M",
         {}},
        {"a completed job whose resume file was not kept", of(RunOutcome::Completed), false, "No space", "",
         RunOutcome::CheckpointNotKept, 1, "M; the resume file was not kept up to date: No space", {notKept}},
        {"not kept and not released: the resume file first", of(RunOutcome::Completed), true, "No space", "",
         RunOutcome::CheckpointNotKept, 1, "M; the resume file was not kept up to date: No space", {notKept}},
        {"an interrupted run says what was not kept", of(RunOutcome::Interrupted), false, "No space", "",
         RunOutcome::Interrupted, 130, "M; the resume file was not kept up to date: No space", {notKept}},
        {"a refusal has said it already", of(RunOutcome::Refused), false, "No space", "", RunOutcome::Refused, 2, "M",
         {}},
        {"a metrics file not written", of(RunOutcome::Completed), false, "", "cannot write /m.prom",
         RunOutcome::CheckpointNotKept, 1, "M; cannot write /m.prom", {"cannot write /m.prom"}},
        {"a refusal whose metrics file was not written", of(RunOutcome::Refused), false, "", "cannot write /m.prom",
         RunOutcome::Refused, 2, "M; cannot write /m.prom", {"cannot write /m.prom"}},
        {"both files not written, in that order", of(RunOutcome::Completed), false, "No space",
         "cannot write /m.prom", RunOutcome::CheckpointNotKept, 1,
         "M; the resume file was not kept up to date: No space; cannot write /m.prom",
         {notKept, "cannot write /m.prom"}},
        {"a lost service stays lost", of(RunOutcome::Lost), false, "", "", RunOutcome::Lost, 1, "M", {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // The row is const, so the failures are put on a copy of its ending.
        RunEnding e = row.ending;
        e.releaseFailed = row.releaseFailed;
        e.checkpointError = row.checkpointError;
        e.metricsError = row.metricsError;
        const RunEnd end = endOfRun(e);
        EXPECT_EQ(outcomeName(row.outcome), std::string(outcomeName(end.outcome)));
        EXPECT_EQ(row.exitStatus, end.exitStatus);
        EXPECT_EQ(row.message, end.message);
        EXPECT_EQ(row.errors, end.errors);
    }
}

// Every outcome has a word of its own: the summary's `result` and the
// metrics' `result` label, by which a monitoring system tells a run whose
// verification found differences, or whose resume file was not kept, from
// one that completed.
TEST(RunEnd, EveryOutcomeHasAWordOfItsOwn)
{
    // Failed, aborted, lost and checkpoint_not_kept all exit with 1, so a caller that needs to
    // tell them apart has to go by the word.
    const struct {
        RunOutcome outcome;
        const char* word;
        int exitStatus;
    } words[] = {
        {RunOutcome::Completed, "completed", 0},     {RunOutcome::Verified, "verified", 0},
        {RunOutcome::Differences, "differences", 3}, {RunOutcome::Failed, "failed", 1},
        {RunOutcome::Aborted, "aborted", 1},         {RunOutcome::Interrupted, "interrupted", 130},
        {RunOutcome::Refused, "refused", 2},         {RunOutcome::Lost, "lost", 1},
        {RunOutcome::CheckpointNotKept, "checkpoint_not_kept", 1},
    };
    // An outcome added to kRunOutcomes without a row here stops the test, so its word and exit
    // status have to be decided as well.
    ASSERT_EQ(sizeof kRunOutcomes / sizeof kRunOutcomes[0], sizeof words / sizeof words[0]);
    for (const auto& w : words) {
        EXPECT_EQ(std::string(w.word), outcomeName(w.outcome));
        EXPECT_EQ(w.exitStatus, exitStatusOf(w.outcome)) << w.word;
    }
}

// The README's exit-status table, found by its head row wherever the README
// puts it: "| Outcome | Exit status of `sync` | Exit status of `watch` |
// ... |" and its rows, one per outcome: the outcome's word and its two exit
// statuses ("—" where a watch cannot end so).
struct ReadmeExitRow {
    // Both statuses stay text as the README has them, so a number and the dash compare in the same
    // way.
    std::string sync;
    std::string watch;
};

// Reads the README from its start and returns the table's rows by outcome word. `problem` is
// written just when something is wrong, so the caller must pass it in empty. A README that cannot
// be opened yields no lines and is reported as having no such table.
std::map<std::string, ReadmeExitRow> readmeExitTable(std::string* problem)
{
    // The build has to define TVX_SOURCE_DIR; with it the README is found whatever directory the
    // test runs in.
    std::ifstream in(std::string(TVX_SOURCE_DIR) + "/README.md");
    std::map<std::string, ReadmeExitRow> rows;
    std::string line;
    bool inTable = false;
    // Splits a row at its bars and trims the spaces. "| failed | 1 | 1 |" gives exactly "failed",
    // "1", "1": the empty text before the first bar is dropped, and after the last bar nothing is
    // left to read, so no fourth cell appears.
    auto cells = [](const std::string& row) {
        std::vector<std::string> out;
        std::stringstream s(row);
        std::string cell;
        std::getline(s, cell, '|');  // before the first bar
        while (std::getline(s, cell, '|')) {
            const size_t a = cell.find_first_not_of(' '), b = cell.find_last_not_of(' ');
            // In a blank cell `a` is npos, and substr() from there would throw, so it becomes "".
            // For " 130 ", a is 1 and b is 3, which takes 3 characters.
            out.push_back(a == std::string::npos ? "" : cell.substr(a, b - a + 1));
        }
        return out;
    };
    while (std::getline(in, line)) {
        if (!inTable) {
            const std::vector<std::string> head = cells(line);
            // rfind() with position 0 can match at the line's start alone, so this asks whether
            // the line begins with a bar. The size is tested before the cells are indexed, since
            // most README lines have fewer than three.
            inTable = line.rfind('|', 0) == 0 && head.size() >= 3 && head[0] == "Outcome" &&
                      head[1] == "Exit status of `sync`" && head[2] == "Exit status of `watch`";
            // The head row goes this way too, so it is not stored as an outcome.
            continue;
        }
        // The first line that does not begin with a bar ends the table; later tables in the README
        // are not read.
        if (line.rfind('|', 0) != 0) break;
        const std::vector<std::string> row = cells(line);
        // The size test comes first, so row[0] exists when it is looked at. An empty first cell is
        // skipped like one made of dashes, since neither has a character other than a dash.
        if (row.size() < 3 || row[0].find_first_not_of("-") == std::string::npos) continue;  // |---|
        if (rows.count(row[0])) *problem = "the outcome " + row[0] + " has two rows";
        // After a duplicate the later row replaces the earlier one, but the problem noted above
        // already makes the test fail.
        rows[row[0]] = {row[1], row[2]};
    }
    // inTable is not reset when the table ends, so false here means that the head row was not met
    // at all.
    if (!inTable) {
        *problem = "README.md has no table headed \"| Outcome | Exit status of `sync` | Exit status of `watch` |\"";
    }
    return rows;
}

// The exit status of each outcome is the README's, for sync and for watch;
// the outcomes a watch can end with (its every end through the same table)
// are the ones the README gives a watch's exit status.
TEST(RunEnd, TheReadmesExitTableIsTheClientsOutcomeTable)
{
    std::string problem;
    std::map<std::string, ReadmeExitRow> readme = readmeExitTable(&problem);
    // Stops here, since with no table each outcome below would fail with a misleading message of
    // its own.
    ASSERT_EQ("", problem);
    std::map<std::string, int> watchStatus;  // outcome word -> the exit status of a watch that ends so
    // Builds the watch column from the client's code: each way a watch can end is run through
    // endOfRun(), and its exit status is kept under its outcome's word.
    for (WatchEnd w : kWatchEnds) {
        const RunEnd end = endOfRun(watchEnding(w, "the service has no job to watch"));
        watchStatus[outcomeName(end.outcome)] = end.exitStatus;
    }
    for (RunOutcome o : kRunOutcomes) {
        SCOPED_TRACE(outcomeName(o));
        auto row = readme.find(outcomeName(o));
        // This must be an ASSERT, because the iterator is dereferenced on the next line.
        ASSERT_NE(readme.end(), row) << "the README's table has no row for this outcome";
        EXPECT_EQ(std::to_string(exitStatusOf(o)), row->second.sync);
        const auto watch = watchStatus.find(outcomeName(o));
        // An outcome that no watch end leads to must have the dash. By the watch table in the next
        // test these are verified, differences and checkpoint_not_kept.
        EXPECT_EQ(watch == watchStatus.end() ? "—" : std::to_string(watch->second), row->second.watch);
        // Matched entries are taken out of both maps, so what remains after the loop has no
        // counterpart and is reported by the two loops below.
        if (watch != watchStatus.end()) watchStatus.erase(watch);
        readme.erase(row);
    }
    for (const auto& stray : readme) ADD_FAILURE() << "the README names an outcome the client does not: " << stray.first;
    for (const auto& stray : watchStatus) ADD_FAILURE() << "a watch ends with an outcome of no row: " << stray.first;
}

// What each end of a watch says: the job's final state in its own word, or
// the error that ended the watch, also on standard error.
TEST(RunEnd, EveryWatchEndIsOneOutcome)
{
    // The same text is passed for every end, but only Lost and NoJob may use it; the other four
    // must keep to the job's state word and leave standard error empty.
    const std::string error = "the job was released before it was seen to end";
    const struct {
        WatchEnd end;
        RunOutcome outcome;
        std::string message;
        std::vector<std::string> errors;
    } rows[] = {
        {WatchEnd::Completed, RunOutcome::Completed, "Completed", {}},
        {WatchEnd::Failed, RunOutcome::Failed, "Failed", {}},
        {WatchEnd::Aborted, RunOutcome::Aborted, "Aborted", {}},
        {WatchEnd::Interrupted, RunOutcome::Interrupted, "Interrupted", {}},
        {WatchEnd::Lost, RunOutcome::Lost, error, {error}},
        {WatchEnd::NoJob, RunOutcome::Refused, error, {error}},
    };
    // A new WatchEnd without a row here fails at once.
    ASSERT_EQ(sizeof kWatchEnds / sizeof kWatchEnds[0], sizeof rows / sizeof rows[0]);
    for (const auto& row : rows) {
        const RunEnd end = endOfRun(watchEnding(row.end, error));
        SCOPED_TRACE(outcomeName(row.outcome));
        EXPECT_EQ(outcomeName(row.outcome), std::string(outcomeName(end.outcome)));
        EXPECT_EQ(row.message, end.message);
        EXPECT_EQ(row.errors, end.errors);
    }
}

}  // namespace
