/*
 * Collects buffers that are contiguous on a device and moves them with one vector call, falling
 * back to one block at a time when the total falls short. A stage fills the run through add(),
 * startDirty() or gatherDirty(), then calls move(), which gives finished blocks to the stage's
 * pass() and returns the index of a failing one. That index goes to handOnFailure(), which sends
 * the rest of the run to the output queue.
 */
#include "BlockRun.h"

#include <sys/uio.h>

#include <cerrno>

#include "Buffer.h"
#include "BufferBatch.h"
#include "BufferQueue.h"
#include "DeviceIo.h"

void BlockRun::Mover::moved(QWORD) {}

bool BlockRun::Mover::settle(const BlockRun&) { return true; }

bool BlockRun::fits(const Buffer* next) const
{
    if (count == 0) return true;
    const Buffer* last = nodes[count - 1];
    // After a last block at offset 4096 with length 4096, only a block at offset 8192 fits. The
    // byte sum is taken in QWORD, so it cannot overflow an int.
    return count < kMaxBlocks && bytes + static_cast<QWORD>(next->length) <= kMaxBytes &&
           next->offset == last->offset + static_cast<QWORD>(last->length);
}

void BlockRun::add(Buffer* node)
{
    if (count == 0) firstOffset = node->offset;
    nodes[count++] = node;
    bytes += static_cast<QWORD>(node->length);
}

Buffer* BlockRun::startDirty(BufferBatch* batch, BufferQueue* input)
{
    for (;;) {
        Buffer* node = batch->take(input);
        if (node->ctrlcode != Buffer::CTRLCODE_DATA) return node;
        if (node->dirty) {
            add(node);
            return nullptr;
        }
        batch->pass(node);
    }
}

void BlockRun::gatherDirty(BufferBatch* batch, BufferQueue* input, const std::function<bool(const Buffer*)>& admit)
{
    while (Buffer* next = input->tryRemoveHead()) {
        if (next->ctrlcode != Buffer::CTRLCODE_DATA || !next->dirty || !fits(next) || (admit && !admit(next))) {
            batch->keep(next);
            return;
        }
        add(next);
    }
}

QWORD BlockRun::offset() const { return firstOffset; }

int BlockRun::move(Mover& stage) const
{
    if (transfer(stage.fd, stage.start + offset(), stage.writing) == static_cast<long long>(bytes)) {
        stage.moved(bytes);
        // The last block is held back until settle() answers, so a late failure still has a block
        // to carry it: with count 3, blocks 0 and 1 are passed and 2 is returned.
        for (int i = 0; i + 1 < count; ++i) stage.pass(nodes[i]);
        if (!stage.settle(*this)) return count - 1;
        stage.pass(nodes[count - 1]);
        return -1;
    }
    // Whatever transfer() did move is ignored: starting again at block 0 repeats the same bytes at
    // the same positions.
    for (int i = 0; i < count; ++i) {
        Buffer* node = nodes[i];
        const QWORD position = stage.start + node->offset;
        // A transfer that merely ends early (the end of the device, or a
        // device that took nothing) sets no error number: start from 0, so
        // that a stale one is never taken for its cause.
        errno = 0;
        const int got = stage.writing ? pwriten(stage.fd, node->start, node->length, static_cast<off_t>(position))
                                      : preadn(stage.fd, node->start, node->length, static_cast<off_t>(position));
        const int err = errno;
        if (got == node->length) {
            stage.moved(static_cast<QWORD>(got));
        } else if (!stage.failed(node, position, got, err)) {
            return i;
        }
        stage.pass(node);
    }
    return -1;
}

Buffer* BlockRun::handOnFailure(int failed, BufferBatch* batch, BufferQueue* output, End end,
                                const std::function<void()>& beforeHandOn) const
{
    Buffer* node = nodes[failed];
    node->ctrlcode = Buffer::CTRLCODE_FAIL;
    // Flushed before the append, so that blocks which went on reach the output queue ahead of a
    // failing block put at the tail.
    batch->flush();
    if (beforeHandOn) beforeHandOn();
    if (end == HEAD) {
        output->appendHead(node);
    } else {
        output->appendTail(node);
    }
    for (int k = failed + 1; k < count; ++k) output->appendTail(nodes[k]);
    if (Buffer* next = batch->takeKept()) output->appendTail(next);
    return node;
}

long long BlockRun::transfer(int fd, QWORD position, bool writing) const
{
    iovec iov[kMaxBlocks];
    for (int i = 0; i < count; ++i) {
        iov[i].iov_base = nodes[i]->start;
        iov[i].iov_len = static_cast<size_t>(nodes[i]->length);
    }
    long long done = 0;
    int first = 0;
    // Blocks of length 0 move nothing: skipped, so that a vector never
    // starts with one and a transfer of 0 always means the device's end.
    while (first < count && iov[first].iov_len == 0) ++first;
    while (first < count) {
        off_t at = static_cast<off_t>(position + static_cast<QWORD>(done));
        ssize_t n = writing ? ::pwritev(fd, iov + first, count - first, at) : ::preadv(fd, iov + first, count - first, at);
        // An error, even an interrupted call, discards the bytes counted so far, and move() then
        // goes block by block.
        if (n < 0) return -1;
        if (n == 0) break;
        done += n;
        // Past the entries moved whole; the rest of a partly moved one next.
        size_t left = static_cast<size_t>(n);
        // With two blocks of 4096 and n = 6000, the first entry is used up, left becomes 1904, and
        // the second resumes 1904 bytes in with 2192 to go. The >= also steps over entries of
        // length 0.
        while (first < count && left >= iov[first].iov_len) {
            left -= iov[first].iov_len;
            ++first;
        }
        if (first < count) {
            iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
            iov[first].iov_len -= left;
        }
    }
    return done;
}
