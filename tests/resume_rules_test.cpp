// The rules of `sync --resume FILE` as tables: every rule of the README's
// "Resuming a long sync", run from small resume-file fixtures and status
// texts as the service writes them, without a service, a disk or a clock.
// The end-to-end tests (ctl_resume_test.cpp) keep what only a real service
// and real disks can show.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "Checkpoint.h"
#include "RangeParts.h"
#include "ResumeRules.h"
#include "StatusText.h"
#include "support/Harness.h"

namespace {

// A 64-bit type on purpose: sums and products such as 12 * kMiB + 16 * 65536 are then worked out
// in 64 bits, the width of the offsets and lengths they are compared with.
const uint64_t kMiB = 1 << 20;
// The same figure as the literal 16777216 in resumeText()'s length, source-size and dest-size
// lines. Change one without the others and the fixture's own request no longer matches its own
// resume file, so the rows that expect RESUME turn into refusals.
const uint64_t kLength = 16 * kMiB;
// Just a name for the parser and the messages here: the tables hand over the file's text
// themselves and nothing is opened at this path. The one test that does write a resume file uses a
// temporary directory.
const char kFile[] = "/var/lib/tvxSyncSvc/pair.resume";
const char kSource[] = "/dev/disk/by-id/wwn-0x5000c500a1b2c3d4";
const char kDest[] = "/srv/images/pair.img";

// The fixture: the resume file of a whole copy of kSource (a disk known by
// its world-wide name) to kDest (an image file), 16 MiB in blocks of
// 64 KiB, 6 MiB of it done, without the pass's start (as files were before
// it was kept). `changes` replace its lines ("key" => "value"; an empty
// value drops the line; `pass-start` has none unless given), `first` its
// first line.
std::string resumeText(const std::map<std::string, std::string>& changes = {},
                       const std::string& first = "tvxSyncCtl checkpoint 2")
{
    // A vector of pairs rather than a map, so that the lines come out in this order and not sorted
    // by key. It is also the list of keys that can be changed: an entry of `changes` whose key is
    // missing here is ignored without a word, which is why past-reach-block-size has to be
    // appended to the text by the tests that need it.
    const std::vector<std::pair<std::string, std::string>> lines = {
        {"source", kSource},
        {"source-kind", "block"},
        {"source-device", "8:16"},
        {"source-size", "16777216"},
        {"source-wwid", "naa.5000c500a1b2c3d4"},
        {"dest", kDest},
        {"dest-kind", "file"},
        {"dest-device", "254:1"},
        {"dest-inode", "131074"},
        {"dest-size", "16777216"},
        {"source-offset", "0"},
        {"dest-offset", "0"},
        {"length", "16777216"},
        {"block-size", "65536"},
        {"mode", "copy"},
        {"done", "6291456"},
        {"complete", "no"},
        {"pass-start", ""},
    };
    std::string text = first + "\n";
    for (const auto& l : lines) {
        auto c = changes.find(l.first);
        // A change with an empty value is not the same as no change: the first leaves the line
        // out, the second keeps the table's value. With {"block-size", ""} the text has no
        // block-size line at all, which is how the damaged files are made.
        const std::string value = c == changes.end() ? l.second : c->second;
        if (!value.empty()) text += l.first + "=" + value + "\n";
    }
    return text;
}

// The disks the fixture names, as a run identifies them now.
DiskIdentity sourceNow()
{
    // Must agree with the source-* lines of resumeText(): kind, size, device number and world-wide
    // name. The rows that test a changed disk alter one of these on their own copy, so the refusal
    // can be put down to that one difference.
    DiskIdentity d;
    d.blockDevice = true;
    d.size = kLength;
    d.device = "8:16";
    d.wwid = "naa.5000c500a1b2c3d4";
    return d;
}

DiskIdentity destNow()
{
    // An image file is told by its inode and the device it lies on, so these two match dest-inode
    // and dest-device. The block-device flag and the world-wide name are left as the type sets
    // them, as the file text has no dest-wwid line either.
    DiskIdentity d;
    d.size = kLength;
    d.device = "254:1";
    d.inode = 131074;
    return d;
}

// The request of a run of the fixture's sync, as its command line gives it.
ResumeRequest request()
{
    // Members not set here (restart, now, pastReachBlockSize) keep their defaults, and the tests
    // that depend on one set it after the call. The object is returned by value, so a row that
    // changes its request cannot affect the next row.
    ResumeRequest r;
    r.file = kFile;
    r.job.source = kSource;
    r.job.dest = kDest;
    r.job.length = kLength;
    r.job.blockSize = 65536;
    // The resume file has no line for the number of buffers, so this figure takes no part in
    // deciding whether a file belongs to this sync. It differs from the 32 in statusText() so that
    // a test can tell whose count a job ended up with.
    r.job.blockCount = 16;
    r.sourceDisk = sourceNow();
    r.destDisk = destNow();
    return r;
}

// Each row pairs a resume file with a change to the standard request, and resumeStart() decides
// from those two alone. Refusals are checked by their text; the other outcomes by where the run
// begins, what it says, and whether the record it will go on with fits the request and the disks
// of now.
TEST(ResumeRules, WhereARunWithAResumeFileBegins)
{
    // A default ResumeFile stands for a file that does not exist yet. It is a different case from
    // UNREADABLE below, which must refuse: a file that is there but cannot be read may hold the
    // progress of a sync, so it may not be treated as absent.
    const ResumeFile missing;
    ResumeFile unreadable;
    // Built by hand because the failure to open comes from the system and not from the text. The
    // parser reports UNREADABLE too, for text it cannot accept, so both causes reach resumeStart()
    // by the same kind and differ in `error`.
    unreadable.kind = ResumeFile::UNREADABLE;
    unreadable.error = std::string("cannot open ") + kFile + ": Permission denied";
    // The way out that ends a refusal. Rows that append it to their expected text also check that
    // it follows the reason directly; the others leave it off and check the reason alone.
    const std::string hint = "; give another --resume file, or --restart to start this sync over in it";
    struct Row {
        const char* rule;
        ResumeFile file;
        // Gets a fresh request for each row and changes it in place. `same` leaves it alone, so
        // such a row's outcome comes from the file's text.
        std::function<void(ResumeRequest&)> asked;  // the run's request, changed from request()
        ResumeStart::Kind kind;
        // Refusals carry a 0 here that is not looked at, since the loop leaves such a row before
        // it compares the starting point.
        uint64_t at;          // NEW_PASS, RESUME: where the run begins
        std::string says;     // a part of the note (NEW_PASS, RESUME; "" none) or of the refusal
    };
    auto same = [](ResumeRequest&) {};
    auto restart = [](ResumeRequest& r) { r.restart = true; };
    // The second argument is the name that the parser and the later messages use for the file; the
    // text itself comes from the caller.
    auto parsed = [](const std::string& text) { return parseResumeFile(text, kFile); };
    // In the compare-mode row the recorded point is 6291556, which is 100 bytes past 6 MiB. It is
    // taken down to a multiple of 512: 12288 * 512 = 6291456, exactly 6 MiB. Rounding down repeats
    // a few bytes; rounding up would skip some that were not done. The row with 16777217 is one
    // byte beyond the length, the smallest point that is out of range.
    const std::vector<Row> rows = {
        {"no FILE yet: the sync begins at 0", missing, same, ResumeStart::NEW_PASS, 0, ""},
        {"otherwise the recorded offset, and it says so", parsed(resumeText()), same, ResumeStart::RESUME,
         6 * kMiB, "resuming at 6.0 MiB of 16.0 MiB"},
        {"an offset of 0 recorded: resumed there, nothing to say", parsed(resumeText({{"done", "0"}})), same,
         ResumeStart::RESUME, 0, ""},
        {"compare mode resumes on a whole sector",
         parsed(resumeText({{"mode", "compare"}, {"done", "6291556"}})),
         [](ResumeRequest& r) { r.job.microscan = true; }, ResumeStart::RESUME, 6 * kMiB, "resuming at 6.0 MiB"},
        {"a completed sync: a new pass over the whole range", parsed(resumeText({{"done", "16777216"},
                                                                                  {"complete", "yes"}})),
         same, ResumeStart::NEW_PASS, 0, "records a completed sync: starting a new pass over the whole range"},
        {"an older format names its disks by path only: a new pass",
         parsed(resumeText({{"source-kind", ""}, {"source-device", ""}, {"source-size", ""}, {"source-wwid", ""},
                            {"dest-kind", ""}, {"dest-device", ""}, {"dest-inode", ""}, {"dest-size", ""}},
                           "tvxSyncCtl checkpoint 1")),
         same, ResumeStart::NEW_PASS, 0,
         "was written by an older tvxSyncCtl that did not record which disks it was made on: starting a new pass"},
        {"another length is another sync", parsed(resumeText({{"length", "8388608"}})), same, ResumeStart::REFUSE,
         0, std::string(kFile) + " records another sync (the length was 8388608, now 16777216)" + hint},
        {"other paths are another sync", parsed(resumeText({{"dest", "/srv/images/other.img"}})), same,
         ResumeStart::REFUSE, 0, "records another sync (the destination was /srv/images/other.img, now " +
                                     std::string(kDest) + ")"},
        {"another offset is another sync", parsed(resumeText({{"source-offset", "512"}})), same,
         ResumeStart::REFUSE, 0, "records another sync (--source-offset was 512, now 0)"},
        {"another block size is another sync", parsed(resumeText({{"block-size", "4096"}})), same,
         ResumeStart::REFUSE, 0, "records another sync (--block-size was 4096, now 65536)"},
        {"another mode is another sync", parsed(resumeText()), [](ResumeRequest& r) { r.job.microscan = true; },
         ResumeStart::REFUSE, 0, "records another sync (the mode was whole copy, now compare (--microscan))"},
        {"a path that now names another image of the same size", parsed(resumeText()),
         [](ResumeRequest& r) { r.destDisk.inode = 99; }, ResumeStart::REFUSE, 0,
         std::string(kDest) + " is no longer the destination disk that " + kFile +
             " records (the file was inode 131074 on device 254:1, now inode 99 on device 254:1; recorded: a file "
             "(inode 131074 on device 254:1, 16.0 MiB (16777216 bytes)); now: a file (inode 99 on device 254:1, 16.0 MiB "
             "(16777216 bytes)))" + hint},
        {"a disk resized by less than its rounding: both sizes to the byte", parsed(resumeText()),
         [](ResumeRequest& r) { r.sourceDisk.size += 512; }, ResumeStart::REFUSE, 0,
         "(the size was 16777216 bytes, now 16777728 bytes; recorded: block device 8:16, 16.0 MiB (16777216 bytes), "
         "WWN naa.5000c500a1b2c3d4; now: block device 8:16, 16.0 MiB (16777728 bytes), WWN naa.5000c500a1b2c3d4)"},
        {"a device name that moved to another disk", parsed(resumeText()),
         [](ResumeRequest& r) { r.sourceDisk.wwid = "naa.5000c500ffffffff"; }, ResumeStart::REFUSE, 0,
         std::string(kSource) + " is no longer the source disk that " + kFile +
             " records (the disk's world-wide name was naa.5000c500a1b2c3d4, now naa.5000c500ffffffff"},
        {"a disk known by its world-wide name under a new device number is the same disk", parsed(resumeText()),
         [](ResumeRequest& r) { r.sourceDisk.device = "65:32"; }, ResumeStart::RESUME, 6 * kMiB, "resuming at"},
        {"a damaged FILE: a parameter missing", parsed(resumeText({{"block-size", ""}})), same, ResumeStart::REFUSE,
         0, std::string(kFile) + " is a damaged checkpoint (a parameter is missing or not a number)" + hint},
        {"a damaged FILE: a point past the range", parsed(resumeText({{"done", "16777217"}})), same,
         ResumeStart::REFUSE, 0, "is a damaged checkpoint"},
        {"a damaged FILE: a disk's identity cut short", parsed(resumeText({{"dest-inode", ""}})), same,
         ResumeStart::REFUSE, 0, "is a damaged checkpoint"},
        {"not a resume file at all", parsed("#!/bin/sh\n"), same, ResumeStart::REFUSE, 0,
         std::string(kFile) + " is not a checkpoint of tvxSyncCtl sync --resume" + hint},
        {"a FILE that cannot be read", unreadable, same, ResumeStart::REFUSE, 0,
         std::string("cannot open ") + kFile + ": Permission denied" + hint},
        {"--restart starts over in a damaged FILE", parsed(resumeText({{"block-size", ""}})), restart,
         ResumeStart::NEW_PASS, 0, ""},
        {"--restart starts over in a FILE of another sync", parsed(resumeText({{"length", "8388608"}})), restart,
         ResumeStart::NEW_PASS, 0, ""},
        {"--restart starts over on the disks the paths name now", parsed(resumeText()),
         [](ResumeRequest& r) {
             // The inode 99 that is refused above without --restart is accepted here, because a
             // new pass does not rely on what was written before. The checks after the loop's
             // switch on the kind then make sure that the new record holds inode 99 and not the
             // old 131074.
             r.restart = true;
             r.destDisk.inode = 99;
         },
         ResumeStart::NEW_PASS, 0, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.rule);
        // Taken anew for each row before the row's change is applied, so rows can be added,
        // removed or reordered without affecting one another.
        ResumeRequest asked = request();
        row.asked(asked);
        const ResumeStart start = resumeStart(row.file, asked);
        // An ASSERT leaves the whole test, not just this row, so the rows after a wrong kind are
        // not run. The trace names the row that stopped it, and the refusal text tells why a run
        // that should have begun did not.
        ASSERT_EQ(row.kind, start.kind) << start.refusal;
        // A refused run has no range to go on with, so `whole` is not examined for it and the loop
        // goes on to the next row.
        if (start.kind == ResumeStart::REFUSE) {
            EXPECT_NE(std::string::npos, start.refusal.find(row.says)) << start.refusal;
            continue;
        }
        EXPECT_EQ(row.at, start.whole.done);
        // Holds for the row of a completed file as well: the new pass has to clear the flag. Were
        // it carried over, a run that broke off halfway would leave a file that reads as
        // completed, and the next run would begin at 0 instead of resuming.
        EXPECT_FALSE(start.whole.complete);
        // An empty `says` needs its own branch, since find("") succeeds at position 0 in whatever
        // text it is given. Only the exact comparison proves that the run keeps quiet.
        if (row.says.empty()) {
            EXPECT_EQ("", start.note);
        } else {
            EXPECT_NE(std::string::npos, start.note.find(row.says)) << start.note;
        }
        // From here on FILE records the request's range, on the disks named
        // now.
        EXPECT_EQ("", checkpointMismatch(start.whole, asked.job, asked.pastReachBlockSize));
        // Also passes for the disk that came back as 65:32 in place of 8:16 with the same
        // world-wide name: the changed number is no difference between the disk of now and the one
        // in the record.
        EXPECT_EQ("", identityDifference(asked.sourceDisk, start.whole.sourceDisk));
        EXPECT_EQ("", identityDifference(asked.destDisk, start.whole.destDisk));
        // Matters most for the row of the older format, whose text names no disk identities. The
        // new pass must record the disks of now, so that the run after it can resume instead of
        // starting over once more.
        EXPECT_TRUE(start.whole.identified);
    }
}

// A status text as the service writes it, of a job of the fixture's disks
// that began `began` bytes into the range.
std::string statusText(const std::string& state, uint64_t began, const std::map<std::string, std::string>& changes = {})
{
    // Both offsets move by `began` and the length shrinks by as much, so the job always ends where
    // the range ends. With began = 4 MiB the offsets are 4194304 and the length is 16777216 -
    // 4194304 = 12582912, the figures that the expected messages repeat.
    const std::vector<std::pair<std::string, std::string>> lines = {
        {"Status", state},
        {"SourceDisk", kSource},
        {"DestinationDisk", kDest},
        {"SourceOffset", std::to_string(began)},
        {"DestinationOffset", std::to_string(began)},
        {"Length", std::to_string(kLength - began)},
        {"BlockSize", "65536"},
        {"BlockCount", "32"},
        {"AlignSize", "4096"},
        {"MicroScan", "no"},
        {"", ""},
        {"ReadLocalSize", "1048576"},
        {"SameDataSize", "0"},
        {"ReadRemoteSize", "1048576"},
        {"WriteLocalSize", "1048576"},
        {"UsedSeconds", "3"},
    };
    std::string text;
    // The pair with the empty key becomes the blank line between the job's parameters and its
    // counters. Unlike resumeText(), an empty value here would still be written, as "key=", and
    // not drop the line.
    for (const auto& l : lines) {
        auto c = changes.find(l.first);
        text += l.first.empty() ? "\n" : l.first + "=" + (c == changes.end() ? l.second : c->second) + "\n";
    }
    return text;
}

// When the pass that FILE's point counts began: a run that goes on with
// FILE's pass keeps FILE's start (the source may have changed below the
// point since then, so a pass completed later is no fresher than that), one
// that begins a new pass has its own; a FILE from before the start was kept
// knows none. FILE's text keeps it.
TEST(ResumeRules, APassKeepsTheStartOfTheRunThatBeganIt)
{
    // Two values 86400 apart, so that a record holding the wrong one of them cannot pass for the
    // right one. They are fixed, and the test gives the same result whenever it is run.
    const uint64_t began = 1767229200, now = 1767315600;
    auto parsed = [](const std::string& text) { return parseResumeFile(text, kFile); };
    struct Row {
        const char* rule;
        ResumeFile file;
        bool restart;
        uint64_t passStart;
    };
    // The last-but-one row shows that a start recorded by a completed pass is not handed on: the
    // new pass reads everything again and so is as fresh as its own beginning. An unknown start
    // stays 0 on resuming; putting `now` there would claim a freshness that the first 6 MiB do not
    // have.
    const std::vector<Row> rows = {
        {"no FILE: this run's pass", ResumeFile(), false, now},
        {"resumed: the pass an earlier run began", parsed(resumeText({{"pass-start", std::to_string(began)}})),
         false, began},
        {"resumed from a FILE that kept no start: unknown", parsed(resumeText()), false, 0},
        {"a completed sync: a new pass",
         parsed(resumeText({{"done", "16777216"}, {"complete", "yes"}, {"pass-start", std::to_string(began)}})),
         false, now},
        {"--restart: a new pass", parsed(resumeText({{"pass-start", std::to_string(began)}})), true, now},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.rule);
        ResumeRequest asked = request();
        asked.restart = row.restart;
        // The time comes in with the request, so resumeStart() can be tested without a clock.
        asked.now = now;
        const ResumeStart start = resumeStart(row.file, asked);
        // Checked first because a refused run has no pass, and its passStart would say nothing
        // about the rule.
        ASSERT_NE(ResumeStart::REFUSE, start.kind) << start.refusal;
        EXPECT_EQ(row.passStart, start.whole.passStart);
    }
    // A pass-start that is present has to be a number. A missing one is accepted as unknown, but a
    // garbled one makes the whole file unreadable, like a garbled parameter.
    EXPECT_EQ(ResumeFile::UNREADABLE, parsed(resumeText({{"pass-start", "yesterday"}})).kind);

    // Written and read back; a start of 0 (unknown) is not written.
    const tvxtest::TempDir dir;
    const std::string path = dir.file("pair.resume");
    // The zero is spelled as uint64_t{0} because the element type is deduced from the braces,
    // which needs the same type for both values. The order helps too: the file written with a real
    // start comes first at the same path, so the second round would notice if the old pass-start
    // line survived the rewrite.
    for (uint64_t passStart : {began, uint64_t{0}}) {
        // Starts from a parsed record, so that the other fields are filled in and the file written
        // is one the reader accepts. With only passStart set, reading it back could fail for
        // reasons that have nothing to do with the start.
        Checkpoint cp = parsed(resumeText()).record;
        cp.passStart = passStart;
        std::string error;
        ASSERT_TRUE(writeCheckpoint(path, cp, &error)) << error;
        const ResumeFile back = readResumeFile(path);
        // Tells a file that was read from one that is absent or was rejected. Without this a
        // failed read could pass the zero round, where the expected start is the same as an empty
        // record's.
        ASSERT_EQ(ResumeFile::READ, back.kind) << back.error;
        EXPECT_EQ(passStart, back.record.passStart);
    }
}

// Each row is a status text, which of its disks the service has open, and the plan of the run that
// finds it. The jobs here have no owner and no time since they ended, so the outcomes are taking
// over or being busy; owners and waiting are the next test's.
TEST(ResumeRules, WhatBecomesOfTheJobTheServiceHolds)
{
    // The run's sync: FILE holds 6 MiB of the fixture's range done.
    const ResumeStart start = resumeStart(parseResumeFile(resumeText(), kFile), request());
    // The plans below are built on start.whole with 6 MiB done, the point that each job's
    // beginning is measured against. If the file did not resume, the rows would fail for a reason
    // that has nothing to do with them.
    ASSERT_EQ(ResumeStart::RESUME, start.kind);
    // The members are the resume file's name, the --restart flag and the whole range with its
    // progress. The wait flag and the grace that follow them keep their defaults here.
    const SyncPlan withFile{kFile, false, start.whole};
    SyncPlan restart = withFile;
    restart.restart = true;
    SyncPlan noFile = withFile;
    // Without a file there is no record that the range below the job's beginning was ever written,
    // so the same job that is taken over with one is foreign to this plan. The range stays set,
    // which shows that the missing name alone makes the difference.
    noFile.file = "";
    const std::string letItEnd = "let it end and release it (tvxSyncCtl release), or abort it (tvxSyncCtl abort, "
                                 "then release), and run this again";
    // The opening that the busy messages share for a job begun at 4 MiB: both offsets are 4194304,
    // and 16777216 - 4194304 = 12582912 bytes remain. The state and the reason follow it, so the
    // rows go on from the open bracket.
    const std::string held4 = "the service holds another job (" + std::string(kSource) + " from byte 4194304 to " +
                              kDest + " from byte 4194304, 12582912 bytes, ";

    // Which of its two disks the service holds open. It counts for running and paused jobs, which
    // are refused unless both are open; a job that is only set up, or has ended, has none open and
    // is taken over all the same.
    enum Open { NONE, BOTH, SOURCE_ONLY };
    struct Row {
        const char* rule;
        std::string status;
        Open open;
        SyncPlan plan;
        HeldJobDecision::Kind kind;
        HeldJobDecision::Then then;  // TAKE_OVER
        uint64_t began;              // TAKE_OVER
        std::string says;            // a part of the note, or of why it is busy
    };
    // Short for the usual follow-up. Busy rows carry it as well, together with a `began` of 0,
    // merely to fill the columns; the loop does not look at either of them for those rows.
    const auto W = HeldJobDecision::WATCH;
    // What decides is where the job began against the 6 MiB that the file holds. Beginning at 4
    // MiB or at 6 MiB leaves no gap, because everything below 6 MiB is done and the job covers the
    // rest. Beginning at 8 MiB would leave the bytes from 6 to 8 MiB written by nobody, so that
    // job is refused whether it still runs or has ended.
    const std::vector<Row> rows = {
        {"a part of this sync that began below the offset: taken over from where it began",
         statusText("Running", 4 * kMiB), BOTH, withFile, HeldJobDecision::TAKE_OVER, W, 4 * kMiB,
         "taking over the service's job of this sync, which began at 4.0 MiB of 16.0 MiB"},
        {"one that began at the offset", statusText("Running", 6 * kMiB), BOTH, withFile,
         HeldJobDecision::TAKE_OVER, W, 6 * kMiB, "which began at 6.0 MiB"},
        {"one that began at 0", statusText("Running", 0), BOTH, withFile, HeldJobDecision::TAKE_OVER, W, 0,
         "which began at 0 B of 16.0 MiB"},
        {"a part left paused is resumed", statusText("Paused", 4 * kMiB), BOTH, withFile,
         HeldJobDecision::TAKE_OVER, HeldJobDecision::RESUME_IT, 4 * kMiB, "taking over"},
        {"a part set up but never started is started (it opens its paths when it starts)",
         statusText("Ready", 4 * kMiB), NONE, withFile, HeldJobDecision::TAKE_OVER, HeldJobDecision::START,
         4 * kMiB, "taking over"},
        {"a part that has ended is taken over: its outcome is this run's", statusText("Completed", 4 * kMiB), NONE,
         withFile, HeldJobDecision::TAKE_OVER, HeldJobDecision::TAKE_OUTCOME, 4 * kMiB,
         "taking over the service's job of this sync, which began at 4.0 MiB of 16.0 MiB, and which has ended "
         "Completed after 1.0 MiB of 12.0 MiB: its outcome is this run's"},
        {"a part that failed", statusText("Failed", 0), NONE, withFile, HeldJobDecision::TAKE_OVER,
         HeldJobDecision::TAKE_OUTCOME, 0, "which has ended Failed after"},
        {"a part that was aborted", statusText("Aborted", 0), NONE, withFile, HeldJobDecision::TAKE_OVER,
         HeldJobDecision::TAKE_OUTCOME, 0, "which has ended Aborted after"},
        {"a part that began past the offset is busy: the bytes between would stay unwritten",
         statusText("Running", 8 * kMiB), BOTH, withFile, HeldJobDecision::BUSY, W, 0,
         "which began at 8.0 MiB of this sync's range, past the point " + std::string(kFile) +
             " holds (6.0 MiB): taking it over would leave the bytes between unwritten; " + letItEnd},
        {"an ended part past the offset too", statusText("Completed", 8 * kMiB), NONE, withFile,
         HeldJobDecision::BUSY, W, 0, "past the point"},
        {"--restart never takes a job over", statusText("Running", 4 * kMiB), BOTH, restart, HeldJobDecision::BUSY,
         W, 0, held4 + "Running), a part of this sync that began at 4.0 MiB; --restart never takes a job over: " +
                   letItEnd},
        {"--restart does not release an ended part either", statusText("Completed", 0), NONE, restart,
         HeldJobDecision::BUSY, W, 0, "--restart never takes a job over"},
        {"a running part whose disks the service does not have open (a link pointed elsewhere since)",
         statusText("Running", 4 * kMiB), SOURCE_ONLY, withFile, HeldJobDecision::BUSY, W, 0,
         held4 + "Running), a part of this sync whose disks the service does not have open as the ones " +
             std::string(kFile) + " names (a path may name another disk since it began); " + letItEnd},
        {"a paused one likewise", statusText("Paused", 4 * kMiB), NONE, withFile, HeldJobDecision::BUSY, W, 0,
         "does not have open"},
        {"another job", statusText("Running", 0, {{"SourceDisk", "/dev/sdz"}}), BOTH, withFile,
         HeldJobDecision::BUSY, W, 0,
         "the service holds another job (/dev/sdz from byte 0 to " + std::string(kDest) +
             " from byte 0, 16777216 bytes, Running); see tvxSyncCtl status"},
        {"another block size", statusText("Running", 0, {{"BlockSize", "4096"}}), BOTH, withFile,
         HeldJobDecision::BUSY, W, 0, "; see tvxSyncCtl status"},
        {"another mode", statusText("Running", 0, {{"MicroScan", "yes"}}), BOTH, withFile, HeldJobDecision::BUSY, W,
         0, "; see tvxSyncCtl status"},
        {"a range that ends before the sync's", statusText("Running", 0, {{"Length", "8388608"}}), BOTH, withFile,
         HeldJobDecision::BUSY, W, 0, "; see tvxSyncCtl status"},
        {"a range that begins before the sync's", statusText("Running", 0), BOTH,
         SyncPlan{kFile, false, [&] {
                      // Makes the sync's range begin at 512 while the job begins at 0. The length
                      // is cut by the same 512 bytes, so both still end at 16 MiB and the
                      // beginning is the one thing that does not fit.
                      Checkpoint w = start.whole;
                      w.job.sourceOffset = w.job.destOffset = 512;
                      w.job.length -= 512;
                      return w;
                  }()},
         HeldJobDecision::BUSY, W, 0, "; see tvxSyncCtl status"},
        {"source and destination offsets that moved apart",
         statusText("Running", 4 * kMiB, {{"DestinationOffset", "4194816"}, {"Length", "12582912"}}), BOTH,
         withFile, HeldJobDecision::BUSY, W, 0, "; see tvxSyncCtl status"},
        {"a status whose figures are no numbers", statusText("Running", 0, {{"BlockCount", "many"}}), BOTH,
         withFile, HeldJobDecision::BUSY, W, 0, "; see tvxSyncCtl status"},
        {"without a FILE no job is taken over, and the one held is named", statusText("Running", 0), BOTH, noFile,
         HeldJobDecision::BUSY, W, 0,
         "the service holds another job (" + std::string(kSource) + " from byte 0 to " + kDest +
             " from byte 0, 16777216 bytes, Running); see tvxSyncCtl status"},
        {"without a FILE an ended job of the same disks is not released, and the refusal names how to release it",
         statusText("Completed", 0), NONE, noFile, HeldJobDecision::BUSY, W, 0,
         "Completed), which has ended and is not released: 'tvxSyncCtl status' shows how it ended, and 'tvxSyncCtl "
         "release' frees the service (a sync with --wait releases such a job itself at once, since no live client "
         "owns it)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.rule);
        HeldJob held;
        // Parsing has to succeed even for the row whose BlockCount is "many": the text is well
        // formed, and that its figure is no number is left for decideHeldJob() to find, which then
        // treats the job as a stranger's.
        ASSERT_TRUE(parseStatus(row.status, &held.status)) << row.status;
        // SOURCE_ONLY sets the first flag and not the second, the case of a destination path that
        // has come to name another disk while the job runs.
        held.sourceOpen = row.open != NONE;
        held.destOpen = row.open == BOTH;
        const HeldJobDecision d = decideHeldJob(held, row.plan);
        ASSERT_EQ(row.kind, d.kind) << d.why;
        // The explanation sits in `why` for a refusal and in `note` for a job taken over, so the
        // expected text is looked for in the one that fits the outcome.
        const std::string& said = d.kind == HeldJobDecision::BUSY ? d.why : d.note;
        EXPECT_NE(std::string::npos, said.find(row.says)) << said;
        // A busy service gives this run no job to work with, so there is nothing further to
        // compare.
        if (d.kind == HeldJobDecision::BUSY) continue;
        EXPECT_EQ(row.began, d.began);
        if (d.kind == HeldJobDecision::TAKE_OVER) {
            EXPECT_EQ(row.then, d.then);
        }
        // The job taken over (or released) is the very job the status shows:
        // the rest of the range from where it began, with its own buffers.
        EXPECT_TRUE(isThisJob(held.status, d.job));
        // What is left from the job's own beginning, not from the file's point. For a job begun at
        // 4 MiB this is 12 MiB, although the file already holds 6 MiB and a new job would need
        // just 10 MiB.
        EXPECT_EQ(row.plan.whole.job.length - row.began, d.job.length);
        // The 32 of the status, where the request asked for 16. The count must be the running
        // job's own, because the point that may be recorded is worked out from the buffers that
        // can still be in flight; counting too few would record bytes that are not written yet.
        EXPECT_EQ(32u, d.job.blockCount);
        EXPECT_EQ(4096u, d.job.alignSize);
    }
}

// The one job a run releases that is not its own: one that has ended,
// while this run waits for the service (--wait). At once when no live
// client owns it (nobody is left to release it); a live owner, stopped or
// not, is waited for, named, for the grace counted from when this run
// first saw the job ended (the service keeps no end time), and then the job
// is released in its place, its outcome handed to it first. A part of this
// sync that a live client owns is that client's.
TEST(ResumeRules, AnEndedJobIsReleasedAtOnceWithoutALiveOwnerAndAfterTheGraceWithOne)
{
    const ResumeStart start = resumeStart(parseResumeFile(resumeText(), kFile), request());
    ASSERT_EQ(ResumeStart::RESUME, start.kind);
    // Waits, with a grace of 600 seconds, and names no resume file, so an ended job cannot be
    // taken over as this sync's. The plans below change one or two members of it each, to show
    // what the flag, the file and --restart do.
    SyncPlan waits{"", false, start.whole, true, std::chrono::seconds(600)};
    SyncPlan refuses = waits;
    refuses.wait = false;
    SyncPlan restartWaits = waits;
    restartWaits.file = kFile;
    restartWaits.restart = true;
    SyncPlan withFile = waits;
    withFile.file = kFile;
    // A BlockCount of -1 still identifies the job, and it can be released. Compare the last row,
    // where an AlignSize of "x" is no number at all: that job could not be recognised again at the
    // moment of release, so it is left alone.
    const std::string other = statusText("Completed", 0, {{"SourceDisk", "/dev/sdz"}, {"BlockCount", "-1"}});
    using std::chrono::seconds;
    const std::optional<JobOwnerSeen> none;
    // The process id and whether the process is stopped. Being stopped changes the wording of the
    // messages and not the decision: such an owner gets the same grace as a running one.
    const JobOwnerSeen live{4711, false}, stopped{4711, true};
    struct Row {
        const char* rule;
        std::string status;
        SyncPlan plan;
        std::optional<JobOwnerSeen> owner;
        // How long this run has seen the job ended; empty for jobs that have not ended. Zero is a
        // value of its own, and means that the job was found ended just now.
        std::optional<seconds> seenEndedFor;
        HeldJobDecision::Kind kind;
        std::string says;  // BUSY: a part of why; else ""
    };
    // The grace is reached at its last second: 599 seconds of 600 is still busy, 600 is released.
    // Without a live owner even 0 seconds suffice. A plan that does not wait releases nothing, not
    // even after 3600 seconds.
    const std::vector<Row> rows = {
        {"another pair's completed job that no live client owns: released at once", other, waits, none, seconds(0),
         HeldJobDecision::RELEASE_ABANDONED, ""},
        {"a failed one", statusText("Failed", 0, {{"SourceDisk", "/dev/sdz"}}), waits, none, seconds(0),
         HeldJobDecision::RELEASE_ABANDONED, ""},
        {"an aborted one", statusText("Aborted", 0, {{"SourceDisk", "/dev/sdz"}}), waits, none, seconds(0),
         HeldJobDecision::RELEASE_ABANDONED, ""},
        {"one a live client owns: waited for, naming it", other, waits, live, seconds(599), HeldJobDecision::BUSY,
         "Completed), which has ended and is not released: 'tvxSyncCtl status' shows how it ended, and 'tvxSyncCtl "
         "release' frees the service (a sync with --wait releases such a job itself once it has stayed unreleased "
         "for 10 minutes: it is owned by a live client, pid 4711)"},
        {"its owner stopped: said so", other, waits, stopped, seconds(0), HeldJobDecision::BUSY,
         "owned by a live client, pid 4711 (stopped)"},
        {"a live owner's, after the grace: released, its outcome handed to it", other, waits, live, seconds(600),
         HeldJobDecision::RELEASE_ABANDONED, ""},
        {"a stopped owner's likewise", other, waits, stopped, seconds(3600), HeldJobDecision::RELEASE_ABANDONED, ""},
        {"without --wait: refused, naming the command that releases it", other, refuses, none, seconds(3600),
         HeldJobDecision::BUSY, "'tvxSyncCtl release' frees the service (a sync with --wait releases such a job "
                                "itself at once, since no live client owns it)"},
        {"a running job is never released", statusText("Running", 0, {{"SourceDisk", "/dev/sdz"}}), waits, none,
         std::nullopt, HeldJobDecision::BUSY, "Running); see tvxSyncCtl status"},
        {"one a live client runs names it", statusText("Running", 0, {{"SourceDisk", "/dev/sdz"}}), waits, stopped,
         std::nullopt, HeldJobDecision::BUSY, "Running), owned by a live client, pid 4711 (stopped); see tvxSyncCtl "
                                              "status"},
        {"nor one set up and not started, which may be about to start",
         statusText("Ready", 0, {{"SourceDisk", "/dev/sdz"}}), waits, none, std::nullopt, HeldJobDecision::BUSY,
         "Ready); see tvxSyncCtl status"},
        {"a part of this sync that ended, that no live client owns, is taken over", statusText("Completed", 0),
         withFile, none, seconds(0), HeldJobDecision::TAKE_OVER, ""},
        {"one a live client owns is its owner's to end: waited for", statusText("Completed", 0), withFile, live,
         seconds(0), HeldJobDecision::BUSY, "Completed), a part of this sync, which has ended and is not released"},
        {"and released after the grace", statusText("Completed", 0), withFile, live, seconds(600),
         HeldJobDecision::RELEASE_ABANDONED, ""},
        {"a running part of this sync that a live client runs is never taken over", statusText("Running", 0),
         withFile, live, std::nullopt, HeldJobDecision::BUSY,
         "Running), a part of this sync run by a live client, pid 4711; see tvxSyncCtl status"},
        {"one that --restart may not take over, that no live client owns", statusText("Completed", 0),
         restartWaits, none, seconds(0), HeldJobDecision::RELEASE_ABANDONED, ""},
        {"a status that names no job it could be told by again", statusText("Completed", 0, {{"AlignSize", "x"}}),
         waits, none, seconds(0), HeldJobDecision::BUSY, "which has ended"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.rule);
        HeldJob held;
        ASSERT_TRUE(parseStatus(row.status, &held.status)) << row.status;
        held.seenEndedFor = row.seenEndedFor;
        held.owner = row.owner;
        // Both disks count as open throughout, so that a busy answer here comes from the owner,
        // the state or the plan, and never from the disks.
        held.sourceOpen = held.destOpen = true;
        const HeldJobDecision d = decideHeldJob(held, row.plan);
        ASSERT_EQ(row.kind, d.kind) << d.why;
        // The empty `says` of the other rows would be found in whatever text there is, so only the
        // reasons for being busy are looked at.
        if (d.kind == HeldJobDecision::BUSY) {
            EXPECT_NE(std::string::npos, d.why.find(row.says)) << d.why;
        }
        // The job released is the very one the status shows.
        if (d.kind == HeldJobDecision::RELEASE_ABANDONED) {
            // The job named in the decision is what the release will be asked for. If it differed
            // from the status, another job that took the service in the meantime could be released
            // in its place, or none at all.
            EXPECT_TRUE(isThisJob(held.status, d.job)) << row.status;
            EXPECT_EQ(row.owner.has_value(), d.handOff) << "a live owner is handed the outcome first";
        }
    }

    // What the waiting run says of it, and what it says once it has
    // released it: why, the disks, the range and the outcome.
    HeldJob ended;
    // The counters add up as a finished compare-mode job's do: 16777216 bytes read, of which
    // 4194304 were equal and 12582912 were written. The message below shows them as 16.0, 4.0 and
    // 12.0 MiB.
    ASSERT_TRUE(parseStatus(statusText("Completed", 0, {{"SourceDisk", "/dev/sdz"}, {"WriteLocalSize", "12582912"},
                                                        {"SameDataSize", "4194304"}, {"MicroScan", "yes"},
                                                        {"ReadLocalSize", "16777216"}}),
                            &ended.status));
    ended.owner = stopped;
    // One second past the grace, a figure that gives the two messages something to tell apart: the
    // waiting line states the limit of the plan, 10 minutes, while the line after the release
    // states the time that really passed, 601 s.
    ended.seenEndedFor = seconds(601);
    EXPECT_EQ("waiting for the service's other job (/dev/sdz to " + std::string(kDest) +
                  ", Completed), which has ended, to be released by its owner, a live client, pid 4711 (stopped); "
                  "this run releases it if it stays unreleased for 10 minutes",
              waitingLine(ended, waits));
    // No time since its end is set, as the job still runs. The line then speaks of both ending and
    // being released, and the grace is not mentioned, since it does not apply yet.
    HeldJob running;
    ASSERT_TRUE(parseStatus(statusText("Running", 0), &running.status));
    EXPECT_EQ("waiting for the service's other job (" + std::string(kSource) + " to " + kDest +
                  ", Running) to end and be released",
              waitingLine(running, waits));
    running.owner = live;
    EXPECT_EQ("waiting for the service's other job (" + std::string(kSource) + " to " + kDest +
                  ", Running) (its owner: a live client, pid 4711) to end and be released",
              waitingLine(running, waits));
    // What the digests reported goes into the closing bracket of the release message: 65536 bytes
    // appear as 64.0 KiB without a digest, and the failed command is counted in the singular.
    JobReport report;
    report.job = 7;
    report.noDigestSize = 65536;
    report.failedDigestCommands = 1;
    // Left without its closing bracket, because the first message adds the digest figures inside
    // it and the second closes it at once.
    const std::string job = "/dev/sdz from byte 0 to " + std::string(kDest) +
                            " from byte 0, 16.0 MiB, compare mode; it ended Completed after 16.0 MiB of 16.0 MiB "
                            "(4.0 MiB equal, 12.0 MiB copied";
    EXPECT_EQ("released the service's other job, which had ended and that its owner, a live client, pid 4711 "
              "(stopped), left unreleased for 601 s (its outcome was handed to it): " + job +
                  ", 64.0 KiB without a digest, 1 failed digest command)",
              abandonedJobReleased(ended, report));
    // With the owner gone, and no report passed, the same job gives the shorter message: nothing
    // about how long it was left, about an outcome handed over, or about digests.
    ended.owner.reset();
    EXPECT_EQ("released the service's other job, which had ended and that no live client owned: " + job + ")",
              abandonedJobReleased(ended, std::nullopt));
}

// First the bound on what is surely written, then the rules for turning it into a point of the
// resume file. An error in either that puts a point too high would make a later run skip bytes
// that never reached the destination.
TEST(ResumeRules, APointCoversOnlyWhatThePassedBuffersWrote)
{
    // The writtenBelow bound: with `count` buffers of `block` bytes, what the
    // local read stage has read less everything that may still be in flight.
    struct Bound {
        // The bound is the bytes read less count * block, taken down to a whole block, and 0 where
        // less was read than the buffers hold. With 17 * 65536 + 100 read and 16 buffers, 65636
        // remain, which gives 65536. With 10 MiB read and 4 buffers of 4 MiB the buffers hold 16
        // MiB, so the answer must be 0 and not a wrapped unsigned difference.
        uint64_t readLocal;
        // `count` comes before `block`, the order in which the table gives them and writtenBelow()
        // takes them. Both are plain 32-bit numbers, so a swap would compile.
        uint32_t count, block;
        uint64_t below;
    } bounds[] = {
        {0, 16, 65536, 0},
        {16 * 65536, 16, 65536, 0},            // all buffers out: nothing known written
        {17 * 65536, 16, 65536, 65536},        // the first block has come back
        {17 * 65536 + 100, 16, 65536, 65536},  // a short read past it counts for no block
        {10 * kMiB, 4, 4 * 1024 * 1024, 0},
        {20 * kMiB, 4, 4 * 1024 * 1024, 4 * kMiB},
    };
    for (const Bound& b : bounds) {
        SCOPED_TRACE(testing::Message() << b.readLocal << " read, " << b.count << " x " << b.block);
        EXPECT_EQ(b.below, writtenBelow(b.readLocal, b.count, b.block));
    }

    // The point the file stands at, 6 MiB, is above the 4 MiB where the job taken over began. The
    // job therefore repeats 2 MiB that the file already counts as done, and the rows cover the
    // time before and after it has caught up.
    Checkpoint recorded;
    recorded.job = request().job;
    recorded.done = 6 * kMiB;
    JobPart part{4 * kMiB, restOf(recorded.job, 4 * kMiB)};  // a job taken over that began at 4 MiB
    // Set here so that the arithmetic of the rows can be read in one place: 16 buffers of 65536
    // bytes can hold back 1 MiB, the 16 * 65536 that the rows add to the bytes they want to count
    // as written.
    part.job.blockCount = 16;
    JobStatus st;
    // With 1 MiB past the buffers the job has reached 4 + 1 = 5 MiB, below the file's 6, so
    // nothing is written. With 3 MiB past them it has reached 7 MiB, which is recorded. At the end
    // of the job the buffers are empty and nothing is held back: 4 + 12 = 16 MiB.
    struct Row {
        const char* what;
        // Whether this run has written the file before. The first write is made even if the point
        // has not moved, and it gives the file's own 6 MiB, not the 4 MiB at which the job began.
        bool savedOnce;
        uint64_t readLocal;
        bool complete;
        bool records;
        uint64_t done;
    } rows[] = {
        {"the first point of a run is written even where FILE stands", false, 0, false, true, 6 * kMiB},
        {"a point FILE holds already is not written again", true, 0, false, false, 0},
        {"a job behind FILE's point never takes it back", true, kMiB + 16 * 65536, false, false, 0},
        {"past it: the job's start plus what has passed the write stage", true, 3 * kMiB + 16 * 65536, false, true,
         7 * kMiB},
        {"the job's end covers its whole range", true, 12 * kMiB, true, true, 16 * kMiB},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        st.readLocalSize = r.readLocal;
        const std::optional<Point> p = pointToRecord(recorded, r.savedOnce, part, st, r.complete);
        // Having a point at all is part of the rule, so it is compared for each row before the
        // point itself is read; rows without one end here.
        ASSERT_EQ(r.records, p.has_value());
        if (!p) continue;
        EXPECT_EQ(r.done, p->done);
        EXPECT_EQ(r.complete, p->complete);
    }

    // A job that ended Completed is recorded complete, before its
    // verification and whatever that finds, so that the next run makes a
    // new pass; a failed or aborted one keeps its last point.
    EXPECT_TRUE(completeAtJobEnd(JobState::Completed));
    EXPECT_FALSE(completeAtJobEnd(JobState::Failed));
    EXPECT_FALSE(completeAtJobEnd(JobState::Aborted));
}

// A compare-mode range past the digests' reach (2 TiB of the source) is two
// parts, each a job: compare mode up to the reach, a whole copy past it.
TEST(RangeParts, ACompareModeRangePastTheDigestsReachIsCopiedWholeFromThere)
{
    // The 1 is made 64 bits wide before the shift, as shifting a 32-bit int by 41 places is
    // undefined.
    const uint64_t reach = uint64_t(1) << 41;
    // Blocks of 4 MiB and 4 buffers, against 64 KiB and 128 in the ranges below. Since both
    // figures differ, each part shows whether it kept the range's own shape or was given the one
    // for whole copies.
    const CopyShape copy{4 * 1024 * 1024, 4};
    // Builds the whole range as a sync would ask for it, before it is divided. Only the mode, the
    // source offset and the length vary from row to row.
    auto range = [](bool microscan, uint64_t sourceOffset, uint64_t length) {
        JobParams j;
        j.source = kSource;
        j.dest = kDest;
        j.sourceOffset = sourceOffset;
        j.destOffset = sourceOffset + 512;  // the destination's offsets do not move the reach
        j.length = length;
        j.blockSize = 65536;
        j.blockCount = 128;
        j.microscan = microscan;
        return j;
    };
    // What one part should look like. `from` counts from the beginning of the range and not of the
    // disk; the offsets on the disks are checked from it in the loop.
    struct Part {
        uint64_t from, length;
        bool microscan;
        uint32_t blockSize, blockCount;
    };
    // For the straddling row the range begins 8 MiB before the reach, so the first part takes 8
    // MiB and the second begins at 8 MiB with the 8 MiB left. With the beginning moved to 512
    // bytes before it, the first part is a single sector. A range that ends exactly at the reach
    // is not divided, and one that begins exactly there has no compared part.
    struct Row {
        const char* what;
        JobParams whole;
        std::vector<Part> parts;
    } rows[] = {
        {"within the reach: one job", range(true, reach - 16 * kMiB, 16 * kMiB), {{0, 16 * kMiB, true, 65536, 128}}},
        {"a whole copy past the reach: one job", range(false, reach - 8 * kMiB, 16 * kMiB),
         {{0, 16 * kMiB, false, 65536, 128}}},
        {"straddling the reach: compared up to it, copied whole past it", range(true, reach - 8 * kMiB, 16 * kMiB),
         {{0, 8 * kMiB, true, 65536, 128}, {8 * kMiB, 8 * kMiB, false, copy.blockSize, copy.blockCount}}},
        {"a sector short of the reach", range(true, reach - 512, 16 * kMiB),
         {{0, 512, true, 65536, 128}, {512, 16 * kMiB - 512, false, copy.blockSize, copy.blockCount}}},
        {"beginning at the reach: the whole copy alone", range(true, reach, 16 * kMiB),
         {{0, 16 * kMiB, false, copy.blockSize, copy.blockCount}}},
        {"beginning past it", range(true, 3 * reach, kMiB), {{0, kMiB, false, copy.blockSize, copy.blockCount}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const std::vector<RangePart> parts = rangeParts(row.whole, copy);
        // Has to be an ASSERT: the loop below runs over the parts that came back and takes the
        // expected ones by the same index.
        ASSERT_EQ(row.parts.size(), parts.size());
        // Whether a range needs the other block size is asked in two places, here of the last part
        // and there of the whole range. The answers must agree, or a record could lack the block
        // size that its second part depends on.
        EXPECT_EQ(parts.back().pastReach, reachesPastDigests(row.whole));
        for (size_t i = 0; i < parts.size(); ++i) {
            const Part& want = row.parts[i];
            const RangePart& got = parts[i];
            EXPECT_EQ(want.from, got.from) << i;
            EXPECT_EQ(want.length, got.job.length) << i;
            EXPECT_EQ(want.microscan, got.job.microscan) << i;
            EXPECT_EQ(want.blockSize, got.job.blockSize) << i;
            EXPECT_EQ(want.blockCount, got.job.blockCount) << i;
            // Set only where compare mode was asked for and had to be given up. A whole copy that
            // the user asked for is not marked, even where it runs beyond the reach.
            EXPECT_EQ(row.whole.microscan && !want.microscan, got.pastReach) << i;
            // Each part lies where its place in the range says, on both disks.
            EXPECT_EQ(row.whole.sourceOffset + got.from, got.job.sourceOffset) << i;
            // The destination began 512 bytes further on than the source, and that distance has to
            // be the same in each part. If it were lost in the second part, everything beyond the
            // reach would be written to the wrong place.
            EXPECT_EQ(row.whole.destOffset + got.from, got.job.destOffset) << i;
            // No compare-mode job asks past the reach, and the service takes it.
            if (got.job.microscan) {
                // Ending exactly at the reach is allowed, as the first row's range does, so the
                // comparison includes equality.
                EXPECT_LE(got.job.sourceOffset + got.job.length, reach) << i;
            }
            // An empty answer means that the job breaks none of the limits, so that the dividing
            // does not produce a part that could not be set up.
            EXPECT_EQ("", brokenLimit(got.job, uint64_t(1) << 34)) << i;
        }
        // Together with the checks of `from` and length above, this shows that the parts reach the
        // end of the range and leave no tail uncopied.
        EXPECT_EQ(row.whole.length, parts.back().end());
        // A point belongs to the last part that begins at or below it.
        EXPECT_EQ(0u, partAt(parts, 0));
        // The end of the range is a valid point, that of a finished sync, and belongs to the last
        // part although no byte follows it.
        EXPECT_EQ(parts.size() - 1, partAt(parts, row.whole.length));
        if (parts.size() == 2) {
            // The two sides of the boundary: the last byte before the second part still belongs to
            // the first, and the boundary itself to the second. A run that resumes exactly there
            // begins with the whole copy.
            EXPECT_EQ(0u, partAt(parts, parts[1].from - 1));
            EXPECT_EQ(1u, partAt(parts, parts[1].from));
        }
    }
}

// The resume rules over a range of two parts: FILE's point moves across the
// reach, FILE records the whole copy's block size, and a job left in the
// service is taken over when it is either part's.
TEST(ResumeRules, ARangeOfTwoPartsResumesAndTakesOverEither)
{
    const uint64_t reach = uint64_t(1) << 41;
    // Both offsets get this value further down, so unlike in the test before, the source and the
    // destination are not shifted against each other.
    const uint64_t s0 = reach - 8 * kMiB;  // the range: 16 MiB around the reach, the line 8 MiB into it
    // A distance from the beginning of the range, whereas `reach` is a position on the source: s0
    // + line = reach. Points and `from` values are given in the first kind, the offsets in the
    // status texts in the second.
    const uint64_t line = 8 * kMiB;
    const uint32_t copyBlock = 4 * 1024 * 1024;
    // The text of a resume file for this range with `done` bytes finished. Any further changes
    // come in `more`.
    auto fileAt = [&](uint64_t done, const std::map<std::string, std::string>& more = {}) {
        std::map<std::string, std::string> c = {{"source-offset", std::to_string(s0)},
                                                {"dest-offset", std::to_string(s0)},
                                                {"mode", "compare"},
                                                {"done", std::to_string(done)}};
        // insert() leaves keys that are already there as they are, so `more` can add changes but
        // cannot replace the offsets, the mode or the point.
        c.insert(more.begin(), more.end());
        std::string text = resumeText(c);
        // Appended by hand, since resumeText() passes over keys that are not in its own table.
        // Naming the key in `more`, with whatever value, leaves the line out; the row of the
        // damaged file uses that with an empty one.
        if (!more.count("past-reach-block-size")) text += "past-reach-block-size=" + std::to_string(copyBlock) + "\n";
        return parseResumeFile(text, kFile);
    };
    ResumeRequest asked = request();
    asked.job.sourceOffset = asked.job.destOffset = s0;
    asked.job.microscan = true;
    // Has to equal what the file records, just like the block size of the compared part. The loop
    // below replaces it with the row's own figure.
    asked.pastReachBlockSize = copyBlock;

    // Where a run begins.
    struct Start {
        const char* rule;
        ResumeFile file;
        // The block size that the run asks for beyond the reach. It is 65536 in one row, against
        // the 4194304 of the file; resuming there would mix two different jobs in one sync.
        uint32_t askedBlock;
        ResumeStart::Kind kind;
        uint64_t at;
        std::string says;
    } starts[] = {
        {"a point in the compared part", fileAt(3 * kMiB), copyBlock, ResumeStart::RESUME, 3 * kMiB,
         "resuming at 3.0 MiB of 16.0 MiB"},
        {"a point past the reach", fileAt(line + copyBlock), copyBlock, ResumeStart::RESUME, line + copyBlock,
         "resuming at 12.0 MiB"},
        {"another block size past the reach is another sync", fileAt(line), 65536, ResumeStart::REFUSE, 0,
         "records another sync (the whole copy's block size past the digests' reach was 4194304, now 65536 (a "
         "--block-size or --count given sets it too))"},
        {"a FILE of this range without the whole copy's block size is damaged",
         fileAt(line, {{"past-reach-block-size", ""}}), copyBlock, ResumeStart::REFUSE, 0, "is a damaged checkpoint"},
        {"so is one of a range within the reach that has one",
         parseResumeFile(resumeText({{"mode", "compare"}}) + "past-reach-block-size=4194304\n", kFile), copyBlock,
         ResumeStart::REFUSE, 0, "is a damaged checkpoint"},
    };
    // Points on either side of the reach are resumed as they stand: 3 MiB lies in the compared
    // part, and 8 + 4 = 12 MiB is one block into the whole copy.
    for (const Start& row : starts) {
        SCOPED_TRACE(row.rule);
        ResumeRequest r = asked;
        r.pastReachBlockSize = row.askedBlock;
        const ResumeStart start = resumeStart(row.file, r);
        ASSERT_EQ(row.kind, start.kind) << start.refusal;
        const std::string& said = start.kind == ResumeStart::REFUSE ? start.refusal : start.note;
        EXPECT_NE(std::string::npos, said.find(row.says)) << said;
        if (start.kind == ResumeStart::REFUSE) continue;
        EXPECT_EQ(row.at, start.whole.done);
        // The block size must stay in the record after resuming, since the next run compares its
        // own request with it and would find the file damaged without it.
        EXPECT_EQ(copyBlock, start.whole.pastReachBlockSize);
    }

    // What becomes of the job the service holds, FILE at `done`.
    // A status of a job from `began` to `end` of the range, compared or
    // copied whole (in blocks of `block`, the whole copy's by default).
    auto held = [&](const std::string& state, uint64_t began, bool compared, uint64_t end, uint32_t block = 0) {
        // Zero stands for "the usual size of this kind of job", as no real block is empty. The row
        // for a foreign whole copy gives 1 MiB instead.
        if (block == 0) block = compared ? 65536 : copyBlock;
        // The 0 passed as the beginning has no effect, because the offsets and the length that
        // depend on it are all replaced here with ones measured from s0.
        return statusText(state, 0,
                          {{"SourceOffset", std::to_string(s0 + began)},
                           {"DestinationOffset", std::to_string(s0 + began)},
                           {"Length", std::to_string(end - began)},
                           {"BlockSize", std::to_string(block)},
                           {"MicroScan", compared ? "yes" : "no"}});
    };
    auto plan = [&](uint64_t done) {
        const ResumeStart start = resumeStart(fileAt(done), asked);
        // An EXPECT because this lambda returns a plan: the ASSERT macros leave by a plain return,
        // which compiles only where nothing is returned.
        EXPECT_EQ(ResumeStart::RESUME, start.kind) << start.refusal;
        return SyncPlan{kFile, false, start.whole};
    };
    struct Held {
        const char* rule;
        std::string status;
        uint64_t done;
        HeldJobDecision::Kind kind;
        // Both are 0 for busy rows and not looked at. The length shows which part was recognised:
        // the compared one ends at the reach and the whole copy at the end of the range.
        uint64_t began, length;  // TAKE_OVER: where it began, its length
        std::string says;
    } rows[] = {
        {"the whole copy past the reach, begun at the reach: this sync's second part", held("Running", line, false, kLength),
         line, HeldJobDecision::TAKE_OVER, line, kLength - line,
         "taking over the service's job of this sync, which began at 8.0 MiB of 16.0 MiB (its whole copy past the "
         "digests' reach)"},
        {"one resumed past the reach", held("Running", line + copyBlock, false, kLength), line + copyBlock,
         HeldJobDecision::TAKE_OVER, line + copyBlock, kLength - line - copyBlock, "which began at 12.0 MiB"},
        {"the compared part, begun below the point, ending at the reach", held("Running", kMiB, true, line),
         2 * kMiB, HeldJobDecision::TAKE_OVER, kMiB, line - kMiB, "(its part up to the digests' reach)"},
        {"the compared part that has ended is taken over", held("Completed", 0, true, line), line,
         HeldJobDecision::TAKE_OVER, 0, line, "(its part up to the digests' reach), and which has ended Completed"},
        {"the whole copy begun past FILE's point leaves bytes unwritten", held("Running", line, false, kLength),
         line - kMiB, HeldJobDecision::BUSY, 0, 0, "past the point"},
        {"a whole copy in other blocks is not this sync's", held("Running", line, false, kLength, 1 << 20), line,
         HeldJobDecision::BUSY, 0, 0, "; see tvxSyncCtl status"},
        {"a whole copy that begins below the reach is not a part", held("Running", 0, false, kLength), line,
         HeldJobDecision::BUSY, 0, 0, "; see tvxSyncCtl status"},
        {"nor is a compare-mode job that ends at the range's end", held("Running", 0, true, kLength), line,
         HeldJobDecision::BUSY, 0, 0, "; see tvxSyncCtl status"},
        {"nor a compare-mode job past the reach", held("Running", line, true, kLength), line, HeldJobDecision::BUSY,
         0, 0, "; see tvxSyncCtl status"},
    };
    // A job is this sync's only if it has the mode, the block size and the end of one of the two
    // parts. In the row with the gap the file stands at 7 MiB and the copy began at 8 MiB, so the
    // megabyte between them would be lost.
    for (const Held& row : rows) {
        SCOPED_TRACE(row.rule);
        HeldJob h;
        ASSERT_TRUE(parseStatus(row.status, &h.status)) << row.status;
        h.sourceOpen = h.destOpen = true;
        // The plan is made anew for each row, as its point decides whether a job's beginning
        // leaves a gap.
        const HeldJobDecision d = decideHeldJob(h, plan(row.done));
        ASSERT_EQ(row.kind, d.kind) << d.why;
        const std::string& said = d.kind == HeldJobDecision::BUSY ? d.why : d.note;
        EXPECT_NE(std::string::npos, said.find(row.says)) << said;
        if (d.kind == HeldJobDecision::BUSY) continue;
        EXPECT_EQ(row.began, d.began);
        // For the compared part begun at 1 MiB this is 8 - 1 = 7 MiB, the distance to the reach,
        // not the 15 MiB to the end of the range. A run that took it for the longer one would
        // believe the sync finished with half of it missing.
        EXPECT_EQ(row.length, d.job.length);
        EXPECT_TRUE(isThisJob(h.status, d.job));
    }

    // The compared part's end moves FILE's point to the reach, not to the
    // sync's completion; the whole copy's end completes the sync.
    const Checkpoint recorded = plan(kMiB).whole;
    // The same block size as in the file, with 4 buffers, so the second part can hold back 16 MiB.
    // The count matters for the point worked out further down.
    const std::vector<RangePart> parts = rangeParts(recorded.job, {copyBlock, 4});
    // Both parts are used by index from here on, so a different number must stop the test.
    ASSERT_EQ(2u, parts.size());
    JobStatus st;
    // The status is left as it is created: when a job has completed, its end gives the point and
    // the counters are not needed.
    std::optional<Point> p = pointToRecord(recorded, true, {0, parts[0].job}, st, true);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(line, p->done);
    // If this were true, the next run would take the sync for finished and begin a new pass, and
    // the half beyond the reach would never have been copied.
    EXPECT_FALSE(p->complete);
    // Inside the whole copy: its start plus what its own buffers let pass.
    Checkpoint atLine = recorded;
    atLine.done = line;
    // 20 MiB read, less the 16 MiB that 4 buffers of 4 MiB can hold, leaves 4 MiB written. Added
    // to the part's beginning at 8 MiB this gives a point at 12 MiB. With the compared part's 16
    // buffers of 64 KiB it would come out far too high.
    st.readLocalSize = 5 * uint64_t(copyBlock);
    p = pointToRecord(atLine, true, {line, parts[1].job}, st, false);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(line + copyBlock, p->done);
    EXPECT_FALSE(p->complete);
    // The same status, now with the job completed: the point moves from 12 MiB to the end of the
    // range, and since no part follows this one, the sync is complete.
    p = pointToRecord(atLine, true, {line, parts[1].job}, st, true);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(kLength, p->done);
    EXPECT_TRUE(p->complete);
}

}  // namespace
