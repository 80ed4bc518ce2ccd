#include "Buffer.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "Exception.h"
#include "LaneMd5.h"

void* (*Buffer::allocate)(std::size_t bytes) = std::malloc;

Buffer::Buffer(int msize, int align)
    : ctrlcode(CTRLCODE_DATA),
      buffer(nullptr),
      start(nullptr),
      size(0),
      length(0),
      checksum{},
      dirty(false),
      offset(0),
      prev(this),
      next(this)
{
    if (msize <= 0) {
        return;
    }
    const std::size_t step = static_cast<std::size_t>(align);
    buffer = static_cast<BYTE*>(allocate(static_cast<std::size_t>(msize) + step));
    if (buffer == nullptr) {
        // The object was never constructed, so no destructor runs; nothing
        // else was acquired.
        throw Exception(0xFFFFFFFF);
    }
    // The smallest multiple of align strictly above the allocation, 1 to
    // align bytes in, so start + msize stays inside the msize + align bytes.
    // Derived from buffer by an offset so the pointer keeps its provenance.
    const std::uintptr_t a = reinterpret_cast<std::uintptr_t>(buffer);
    start = buffer + (step - a % step);
    size = msize;
}

Buffer::~Buffer()
{
    std::free(buffer);
}

Buffer* Buffer::newControl(CTRLCODE code)
{
    Buffer* node;
    try {
        node = new Buffer(1024, 512);
    } catch (const Exception&) {
        return nullptr;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    node->ctrlcode = code;
    return node;
}

void Buffer::fillChecksums(Buffer* const* nodes, std::size_t count)
{
    // In parts of a fixed size, so that no call allocates.
    const std::size_t kPart = 64;
    const BYTE* blocks[kPart];
    std::size_t lengths[kPart];
    BYTE digests[16 * kPart];
    for (std::size_t first = 0; first < count; first += kPart) {
        const std::size_t n = count - first < kPart ? count - first : kPart;
        for (std::size_t k = 0; k < n; ++k) {
            blocks[k] = nodes[first + k]->start;
            lengths[k] = nodes[first + k]->length > 0 ? static_cast<std::size_t>(nodes[first + k]->length) : 0;
        }
        md5Blocks(blocks, lengths, n, digests);
        for (std::size_t k = 0; k < n; ++k) std::memcpy(nodes[first + k]->checksum, digests + 16 * k, 16);
    }
}
