/*
 * Collects disk-adjacent buffers into a run and moves them with vector calls. Blocks join through
 * fits and add; read and write then share one transfer loop, which leaves the run unchanged, so a
 * caller can repeat it block by block.
 */
#include "BlockRun.h"

#include <sys/uio.h>

#include "Buffer.h"
#include "BufferQueue.h"

bool BlockRun::fits(const Buffer* next) const
{
    if (count == 0) return true;
    const Buffer* last = nodes[count - 1];
    // With 16 blocks of 65536 bytes the run holds exactly 1 MiB, so a 17th non-empty block is
    // refused.
    return count < kMaxBlocks && bytes + static_cast<QWORD>(next->length) <= kMaxBytes &&
           next->offset == last->offset + static_cast<QWORD>(last->length);
}

void BlockRun::add(Buffer* node)
{
    // Nothing is checked here: without a prior fits, a 257th block would be written past the
    // array.
    nodes[count++] = node;
    bytes += static_cast<QWORD>(node->length);
}

Buffer* BlockRun::gatherDirty(BufferQueue* input)
{
    while (Buffer* next = input->tryRemoveHead()) {
        // The returned buffer has already left the queue, so dropping it would lose it.
        if (next->ctrlcode != Buffer::CTRLCODE_DATA || !next->dirty || !fits(next)) return next;
        add(next);
    }
    return nullptr;
}

// Needs a non-empty run.
QWORD BlockRun::offset() const { return nodes[0]->offset; }

long long BlockRun::read(int fd, QWORD position) const { return move(fd, position, false); }

long long BlockRun::write(int fd, QWORD position) const { return move(fd, position, true); }

long long BlockRun::move(int fd, QWORD position, bool writing) const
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
        // Bytes moved by earlier calls go unreported.
        if (n < 0) return -1;
        if (n == 0) break;
        done += n;
        // Past the entries moved whole; the rest of a partly moved one next.
        size_t left = static_cast<size_t>(n);
        // For two 4096-byte blocks and n = 6000, the first is passed and the second resumes 1904
        // bytes in, with 2192 left.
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
