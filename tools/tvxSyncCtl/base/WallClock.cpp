/*
 * Reads the system clock, so results can jump when the host's time is set.
 */
#include "WallClock.h"

#include <chrono>

double unixNow()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}
