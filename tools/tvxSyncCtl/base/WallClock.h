#ifndef TVXSYNCCTL_WALLCLOCK_H
#define TVXSYNCCTL_WALLCLOCK_H

// This host's time of day in Unix seconds (with their fraction), as the
// summary, the resume file and the metrics give times. Not for measuring a
// wait: that is the steady clock's. Any thread.
double unixNow();

#endif
