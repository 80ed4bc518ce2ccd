#ifndef TVX_TIMESLICE_H
#define TVX_TIMESLICE_H

// The scheduler's time slice of the calling thread: on Linux 6.12 and later
// a normal thread may ask for a slice between 0.1 and 100 ms instead of the
// system's default. A thread with a short slice is run sooner when it wakes
// on a busy processor, and in shorter turns.
//
// The service asks for the shortest slice at start, and the stage threads
// inherit it, except the compare stage, whose digests are long pieces of
// work (CompareThread.cpp). The control thread answers a request in a fraction of a
// millisecond, but a job keeps every processor busy, and with the default
// slice a request can wait a few milliseconds for one; the stages, too, do
// short pieces of work between hand-overs. A slice sets how soon and in what
// turns a thread runs, not its share of the processors.

// Asks for a slice of `microseconds` for the calling thread, 0 for the
// system's default. False when the kernel refuses (the thread keeps the slice
// it had); kernels before 6.12 take the request and ignore it.
bool setTimeSlice(unsigned microseconds);

// The shortest slice the kernel grants: the service's.
const unsigned kServiceSliceUs = 100;

#endif
