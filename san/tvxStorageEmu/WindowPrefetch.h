#ifndef TVX_WINDOWPREFETCH_H
#define TVX_WINDOWPREFETCH_H

// The storage emulator's read-ahead across windows, and its releases of the
// pages it read. A host asks for the digests of one window after another,
// each as soon as the last reply came; a window read from a cold disk then
// waits for the disk, and the disk idles while the window is digested and
// answered. So, when a window is asked for, the next one is read into the
// page cache on this unit's thread, while the command's own thread reads,
// digests and answers the window asked for; and the pages of the windows
// done are released here too, off the reply's path.
//
// It holds no bytes: every command still reads its window with pread when it
// runs, from the page cache, which the system keeps coherent with every write
// to the exported file or device (a page written between two windows is the
// written page; an O_DIRECT write drops the cached range). A guess that was
// wrong costs a read of the disk, never a wrong digest.
//
// Any thread may call ask(); the calls are made in the order they were
// asked for, one at a time, on the unit's one thread. A descriptor given to
// ask() must stay open until drain() has returned or the unit is destroyed.

#include <condition_variable>
#include <deque>
#include <thread>

#include "Mutex.h"
#include "Types.h"

namespace storageemu {

class WindowPrefetch {
public:
    enum class Advice {
        // Reads the range into the page cache: sendfile(2) to /dev/null, one
        // stream in order, so that the system reads it as it reads any
        // sequential reader's, in large folios, with no copy to the process
        // (POSIX_FADV_WILLNEED added single pages and took twice the
        // emulator's processor time). Returns once the range is read (or a
        // read failed: the command that reads it then fails on its own).
        Read,
        // Drops the range's clean pages that nobody holds
        // (POSIX_FADV_DONTNEED).
        Release,
    };

    WindowPrefetch();
    // Ends the thread after the calls already asked for.
    ~WindowPrefetch();
    WindowPrefetch(const WindowPrefetch&) = delete;
    WindowPrefetch& operator=(const WindowPrefetch&) = delete;

    // Asks for [offset, offset + len) of `fd` to be read or released, later,
    // on the unit's thread; returns at once. A Read that finds kMaxPending
    // calls waiting is left out (the thread is behind, so the read would be
    // late anyway); a Release is always kept.
    void ask(int fd, QWORD offset, QWORD len, Advice advice) EXCLUDES(mutex_);

    // Returns once every call asked for before it has been made.
    void drain() EXCLUDES(mutex_);

    static const size_t kMaxPending = 64;

private:
    struct Call {
        int fd;
        QWORD offset, len;
        Advice advice;
    };
    void loop() EXCLUDES(mutex_);
    void make(const Call& call) const;

    const int null_;  // /dev/null, where a Read sends its bytes
    Mutex mutex_;
    std::condition_variable_any wake_;     // a call was asked for, or stopping_
    std::condition_variable_any drained_;  // pending_ ran empty with no call under way
    std::deque<Call> pending_ GUARDED_BY(mutex_);
    bool busy_ GUARDED_BY(mutex_);  // a call taken from pending_ is being made
    bool stopping_ GUARDED_BY(mutex_);
    std::thread thread_;
};

}  // namespace storageemu

#endif
