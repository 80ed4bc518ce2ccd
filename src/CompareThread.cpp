#include "CompareThread.h"

#include <cstring>

#include "Buffer.h"
#include "BufferBatch.h"
#include "BufferQueue.h"
#include "Controller.h"
#include "SgDriver.h"

void CompareThread::logFailures()
{
    for (const DigestFailure& f : failures) {
        QWORD last = static_cast<QWORD>(f.startSector) + 128ull * f.sectorCount - 1;
        controller.log("Digest command failed for " + filename + ", sectors " + std::to_string(f.startSector) +
                       " to " + std::to_string(last) + ": " + f.cause + ".");
    }
    failures.clear();
}

CompareThread::CompareThread() : start(0), length(0), compareQueue(nullptr), readQueue(nullptr), freeQueue(nullptr) {}

CompareThread::~CompareThread() = default;

void* CompareThread::start_routine()
{
    // Digests fetched before this job started may describe a source that has
    // changed since.
    DigestQuery::clearChecksumCache();
    std::string why;
    int fd = DigestQuery::findNode(filename.c_str(), &why);
    if (fd < 0) {
        controller.log("No SCSI generic node for " + filename + ": " + why + ".");
        exitBuffer = makeFailBuffer(compareQueue, "Failed to open SG device");
        readQueue->appendTail(exitBuffer);
        return nullptr;
    }

    BufferBatch batch(readQueue);
    // The first sector past the range: no window is asked ahead from there.
    const QWORD endSector = (start + length + 511) / 512;
    BYTE checksum[16];
    // Blocks passed on unjudged because an abort was pending: neither
    // copied nor counted as equal.
    bool unjudged = false;
    for (;;) {
        Buffer* node = batch.take(compareQueue);
        if (node->ctrlcode != Buffer::CTRLCODE_DATA) {
            // An abort that came after the last block was handed out lets
            // the local read stage end the range with CTRLCODE_COMPLETED;
            // a job with blocks left unjudged has not brought the range up
            // to date, so it ends as aborted instead.
            if (unjudged && node->ctrlcode == Buffer::CTRLCODE_COMPLETED) node->ctrlcode = Buffer::CTRLCODE_ABORT;
            exitBuffer = node;
            batch.flush();
            readQueue->appendTail(node);
            sgDriver().close(fd);
            return nullptr;
        }
        // Once the job is being aborted, the blocks still in flight only
        // have to pass: asking a storage server that stalls would hold the
        // abort for one command time-out per block.
        if (!node->dirty && controller.abortPending.load(std::memory_order_relaxed)) {
            unjudged = true;
        } else if (!node->dirty) {
            // A block that arrives dirty (whole-copy mode, or a media error
            // on the destination) is copied without asking.
            DWORD start_sector = static_cast<DWORD>((node->offset + start) / 512);
            DWORD sector_count = static_cast<DWORD>(node->length) / 512;
            int ret;
            if (DigestQuery::checksumAtHand(start_sector, static_cast<WORD>(sector_count))) {
                ret = DigestQuery::getChecksumAhead(fd, start_sector, static_cast<WORD>(sector_count), checksum);
            } else {
                // A reply is waited for, up to the command time-out: the
                // blocks judged before it go on first.
                batch.flush();
                ret = DigestQuery::getChecksumAhead(fd, start_sector, static_cast<WORD>(sector_count), checksum,
                                                    &failures);
                // The storage server digests the next window while this
                // one's blocks are digested here, so the next reply is
                // usually there when it is wanted.
                if (ret == 0) DigestQuery::askAhead(fd, endSector, &failures);
                if (!failures.empty()) logFailures();
            }
            Buffer::fillChecksums(&node, 1);
            if (ret != 0 || std::memcmp(checksum, node->checksum, sizeof checksum) != 0) {
                node->dirty = true;
            } else {
                controller.sameDataSize.fetch_add(static_cast<QWORD>(node->length), std::memory_order_relaxed);
            }
        }
        batch.pass(node);
    }
}
