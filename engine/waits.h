// What every wait of the host engine has in common: its results, its
// timeout constants and the hook it calls while it sleeps (engine/consumer.h,
// engine/tags.h). Times are steady-clock nanoseconds (SteadyClockNs).
//
// Threads: constants and one pure function; nothing shared.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>

namespace vartel {

// Status results of waits: 0 or a negative errno-style code.
constexpr int kOk = 0;
constexpr int kTimedOut = -110;             // -ETIMEDOUT: nothing came in time
constexpr int kInterrupted = -4;            // -EINTR: the wait hook asked to stop
constexpr int kClosed = -9;                 // -EBADF: consumer or connection closed
constexpr int64_t kWaitSliceNs = 50000000;  // 50 ms between hook calls
constexpr int64_t kForever = std::numeric_limits<int64_t>::max();
// As a wait's `start_ns`: the wait reads the steady clock itself, if it must.
constexpr int64_t kClockNow = std::numeric_limits<int64_t>::min();

// Called now and then during a wait, with no internal lock held; returns
// true to end the wait with kInterrupted.
using WaitHook = std::function<bool()>;

// The steady time `timeout_ns` after `now_ns` (kForever: never).
inline int64_t DeadlineFrom(int64_t now_ns, int64_t timeout_ns) {
    if (timeout_ns == kForever) {
        return kForever;
    }
    // `now_ns` may be below 0 (a start long past on a machine just booted).
    if (now_ns > 0 && timeout_ns > kForever - now_ns) {
        return kForever;
    }
    return now_ns + (timeout_ns > 0 ? timeout_ns : 0);
}

}  // namespace vartel
