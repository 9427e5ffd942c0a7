// Connection::Lead (engine/connection.h, Request): a request that holds the
// read token reads the socket itself and delivers every frame as the reader
// thread would, until its answer is queued, its try ends or one wait slice
// has passed (engine/read_gate.h).
#include <poll.h>

#include <algorithm>
#include <cerrno>

#include "engine/connection.h"
#include "engine/connection_internal.h"

namespace vartel {

using connection_internal::kNotYet;

int Connection::Lead(Consumer& consumer, ReceivedFrame& answer, int64_t start_ns,
                     int64_t timeout_ns, bool& leading) {
    // Leading lasts the try's timeout or one wait slice, whichever ends
    // first; after a slice the wait goes on as usual, with its hook.
    const bool slice_ends_first = timeout_ns > kWaitSliceNs;
    const int64_t lead_end =
        start_ns + (slice_ends_first ? kWaitSliceNs : std::max<int64_t>(timeout_ns, 0));
    const auto step_down = [&](int status) {
        gate_->StepDown();
        leading = false;
        return status;
    };
    pollfd fds[3] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}, {clock_fd_, POLLIN, 0}};
    nfds_t polled = clock_fd_ >= 0 ? 3 : 2;
    int64_t now = start_ns;
    bool read_now = false;  // the last batch was full: more may be queued
    for (;;) {
        // Reads no clock: the take's deadline is `now` itself.
        const int status = consumer.Take(answer, 0, nullptr, nullptr, now);
        if (status != kTimedOut) {
            return status == kOk ? kOk : step_down(status);
        }
        if (now >= lead_end) {
            return slice_ends_first ? step_down(kNotYet) : kTimedOut;
        }
        if (!read_now) {
            fds[0].revents = fds[1].revents = fds[2].revents = 0;
            const int wait_ms = static_cast<int>((lead_end - now + 999999) / 1000000);
            if (poll(fds, polled, wait_ms) <= 0) {
                now = SteadyClockNs();
                continue;
            }
            if (fds[1].revents != 0) {
                return step_down(kNotYet);  // Close: the usual wait ends it
            }
            if (polled == 3 && fds[2].revents != 0) {
                RefreshClockOffset();
                polled = clock_fd_ >= 0 ? 3 : 2;
            }
            if (fds[0].revents == 0) {
                now = SteadyClockNs();  // however often the clock is set, the lead ends
                continue;
            }
        }
        const int n = ReadBatch();
        read_now = n > 0 && static_cast<std::size_t>(n) == frames_->batch_frames();
        if (n > 0) {
            if (consumer.size() == 0) {
                now = SteadyClockNs();  // other frames only: judge the time
            }
            continue;
        }
        if (n == 0 || n == -EINTR || n == -EAGAIN) {
            now = SteadyClockNs();
            continue;
        }
        int err = 0;
        (void)ReportReadError(n, err);
        return step_down(err != 0 ? -err : kNotYet);
    }
}

}  // namespace vartel
