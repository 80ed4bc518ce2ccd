#include "TimeSlice.h"

#include <linux/sched.h>
#include <linux/sched/types.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

bool setTimeSlice(unsigned microseconds)
{
    // glibc has no wrapper for sched_setattr. For a normal thread
    // sched_runtime is the slice it asks for (0: the default); the policy and
    // nice value are kept as they are.
    sched_attr attr;
    std::memset(&attr, 0, sizeof attr);
    attr.size = sizeof attr;
    if (syscall(SYS_sched_getattr, 0, &attr, sizeof attr, 0) != 0) return false;
    if (attr.sched_policy != SCHED_NORMAL && attr.sched_policy != SCHED_BATCH) return false;
    attr.size = sizeof attr;
    attr.sched_flags = 0;
    attr.sched_runtime = static_cast<__u64>(microseconds) * 1000;
    return syscall(SYS_sched_setattr, 0, &attr, 0) == 0;
}
