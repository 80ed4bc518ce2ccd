#include "CompareThread.h"

#include <cstring>

#include "Buffer.h"
#include "BufferBatch.h"
#include "BufferQueue.h"
#include "Controller.h"
#include "SgDriver.h"
#include "TimeSlice.h"

void CompareThread::logFailures()
{
    std::vector<std::string> lines;
    const auto now = DigestFailureLog::Clock::now();
    for (const DigestFailure& f : failures) failureLog.failed(f, now, &lines);
    controller.failedDigestCommands.fetch_add(failures.size(), std::memory_order_relaxed);
    failures.clear();
    for (const std::string& line : lines) controller.logError(line);
}

void CompareThread::logAnswered(DWORD startSector)
{
    std::vector<std::string> lines;
    failureLog.answered(startSector, &lines);
    for (const std::string& line : lines) controller.log(line);
}

void CompareThread::logEnd()
{
    std::vector<std::string> lines;
    failureLog.finish(&lines);
    for (const std::string& line : lines) controller.logError(line);
    const QWORD uncompared = controller.noDigestSize.load(std::memory_order_relaxed);
    if (uncompared > 0) {
        controller.logError("No digest came for " + std::to_string(uncompared) + " bytes of " + filename +
                            ": they were copied without a comparison.");
    }
}

CompareThread::CompareThread()
    : start(0),
      length(0),
      microscan(false),
      compareQueue(nullptr),
      readQueue(nullptr),
      freeQueue(nullptr),
      endSector(0),
      unjudged(false)
{
}

CompareThread::~CompareThread() = default;

// How the groups sit among the other stages:
//  - A group is what the local read stage has already handed over: the blocks
//    behind the first are taken with tryRemoveHead, which never waits. So a
//    group never waits for a block that only the blocks it holds, once
//    passed round the ring, could bring back.
//  - While the compare stage digests a group, the local read stage goes on
//    filling the buffers that the stages after it give back, which become
//    the next group: the buffer count must leave it some (tvxSyncCtl's
//    default for compare mode is four times kMaxGroup).
//  - A pause holds freeQueue's lock, which this stage never takes: it judges
//    and passes on what it holds and then waits for its input, which runs
//    dry because the write stage cannot give buffers back.
//  - abort puts its buffer at freeQueue's head after setting abortPending;
//    the local read stage forwards it behind the blocks it has read, so it
//    reaches this stage through compareQueue's tail, and abortPending is
//    seen by every block after it was set.
void* CompareThread::start_routine()
{
    // The digests of a group keep a processor busy for up to half a
    // millisecond at a time: this stage takes the system's default slice
    // rather than the short one it inherited from the control thread, so
    // that a request's thread, waking with the shorter slice, is run before
    // it at once (99th percentile of status round trips during compare jobs
    // under other load here: 1.8 to 2.0 ms, against 2.2 to 2.7 ms with the
    // short slice).
    setTimeSlice(0);
    // Digests fetched before this job started may describe a source that has
    // changed since.
    DigestQuery::clearChecksumCache();
    failureLog = DigestFailureLog(filename);
    // A whole copy asks no digest: any node that answers for the source
    // will do; compare mode needs the node of that very disk, addressed in
    // 512-byte sectors.
    std::string why;
    int fd = DigestQuery::findNode(filename.c_str(), &why, microscan);
    if (fd < 0) {
        controller.logCause(Controller::STATE_FAILED, "source disk " + filename + " has no SCSI generic node: " + why);
        exitBuffer = makeFailBuffer(compareQueue, "Failed to open SG device");
        readQueue->appendTail(exitBuffer);
        return nullptr;
    }

    BufferBatch batch(readQueue);
    endSector = (start + length + 511) / 512;
    Buffer* group[kMaxGroup];
    for (;;) {
        // Waits for the first block only (take hands over the blocks held before
        // it waits); a control buffer among those waiting ends the group.
        Buffer* node = batch.take(compareQueue);
        int n = 0;
        while (node != nullptr && node->ctrlcode == Buffer::CTRLCODE_DATA) {
            group[n++] = node;
            node = n < kMaxGroup ? compareQueue->tryRemoveHead() : nullptr;
        }
        judgeGroup(group, n, fd, &batch);
        // The judged blocks go on now rather than while the next group is
        // digested.
        batch.flush();
        if (node == nullptr) continue;
        // An abort that came after the last block was handed out lets the
        // local read stage end the range with CTRLCODE_COMPLETED; a job with
        // blocks left unjudged has not brought the range up to date, so it
        // ends as aborted instead.
        if (unjudged && node->ctrlcode == Buffer::CTRLCODE_COMPLETED) node->ctrlcode = Buffer::CTRLCODE_ABORT;
        // Before the control buffer goes on: the job's lines are all in the
        // log once its final state is set.
        logEnd();
        exitBuffer = node;
        readQueue->appendTail(node);
        sgDriver().close(fd);
        return nullptr;
    }
}

void CompareThread::judgeGroup(Buffer* const* group, int n, int fd, BufferBatch* batch)
{
    // The clean blocks' own digests, all at once. A block that arrives dirty
    // (whole-copy mode, or a media error on the destination) is copied
    // without asking; once the job is being aborted, no block is judged.
    if (!controller.abortPending.load(std::memory_order_relaxed)) {
        Buffer* clean[kMaxGroup];
        int m = 0;
        for (int i = 0; i < n; ++i)
            if (!group[i]->dirty) clean[m++] = group[i];
        if (m > 0) Buffer::fillChecksums(clean, static_cast<std::size_t>(m));
    }

    BYTE checksum[16];
    for (int i = 0; i < n; ++i) {
        Buffer* node = group[i];
        // Once the job is being aborted, the blocks still in flight only
        // have to pass: asking a storage server that stalls would hold the
        // abort for one command time-out per block. An abort that comes in
        // the middle of a group leaves the rest of it unjudged.
        if (!node->dirty && controller.abortPending.load(std::memory_order_relaxed)) {
            unjudged = true;
        } else if (!node->dirty) {
            DWORD start_sector = static_cast<DWORD>((node->offset + start) / 512);
            DWORD sector_count = static_cast<DWORD>(node->length) / 512;
            int ret;
            if (DigestQuery::checksumAtHand(start_sector, static_cast<WORD>(sector_count))) {
                ret = DigestQuery::getChecksumAhead(fd, start_sector, static_cast<WORD>(sector_count), checksum);
            } else {
                // A reply is waited for, up to the command time-out: the
                // blocks judged before it go on first. The group's blocks
                // after this one wait with it, as they need this reply or a
                // later one.
                batch->flush();
                ret = DigestQuery::getChecksumAhead(fd, start_sector, static_cast<WORD>(sector_count), checksum,
                                                    &failures);
                if (!failures.empty()) logFailures();
                // Outside the cache, a digest comes only with a reply that
                // this call received.
                if (ret == 0) logAnswered(start_sector);
                // The storage server digests the next window while this
                // one's blocks are judged and the next groups digested here,
                // so the next reply is usually there when it is wanted.
                if (ret == 0) DigestQuery::askAhead(fd, endSector, &failures);
                if (!failures.empty()) logFailures();
            }
            // A block shorter than a sector has no digest to ask for; any
            // other that got none is copied unjudged, and counted.
            if (ret != 0 && sector_count != 0) {
                controller.noDigestSize.fetch_add(static_cast<QWORD>(node->length), std::memory_order_relaxed);
            }
            if (ret != 0 || std::memcmp(checksum, node->checksum, sizeof checksum) != 0) {
                node->dirty = true;
            } else {
                controller.sameDataSize.fetch_add(static_cast<QWORD>(node->length), std::memory_order_relaxed);
            }
        }
        batch->pass(node);
    }
}
