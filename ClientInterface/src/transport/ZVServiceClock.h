#pragma once

#include <cstdint>
#include <functional>

// The clock of the service client's time-outs, resend delays, relogin limit
// and exchange kills: microseconds from a monotonic origin, so a stepped wall
// clock never fires or stalls them. The wall clock (PR_Now) is read only for
// the time stamp an envelope carries. Tests replace the source to run
// minutes of time-outs in no time.
class ZVServiceClock {
public:
    typedef std::function<int64_t()> Source;
    static constexpr int64_t MICROS_PER_SECOND = 1000000;

    static int64_t now();
    // An empty source goes back to the steady clock. Set it before the
    // service thread runs, or while nothing reads it.
    static void setSource(const Source& source);
};
