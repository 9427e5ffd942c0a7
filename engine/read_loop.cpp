// Connection's reader thread (engine/connection.h): the read loop, the
// read token it shares with leading requests, the link going down or the
// interface vanishing, and the clock watch that keeps arrival stamps on the
// steady clock when the system clock is set.
#include <poll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "engine/connection.h"
#include "engine/connection_internal.h"

namespace vartel {

namespace connection_internal {

bool ArmClockWatch(int fd) {
    itimerspec never{};
    never.it_value.tv_sec = static_cast<time_t>(1) << 40;
    return timerfd_settime(fd, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &never, nullptr) == 0;
}

}  // namespace connection_internal

void* Connection::ReaderMain(void* self) {
    static_cast<Connection*>(self)->ReadLoop();
    return nullptr;
}

bool Connection::SettleLinkDown() {
    // Deleting an interface closes it (ENETDOWN here), unlists it and then
    // reports ENODEV on the socket. Tell the two apart before either is
    // reported, so a deleted interface gives one outcome.
    const int64_t deadline = SteadyClockNs() + kLinkSettleNs;
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};  // and POLLERR, always
    for (;;) {
        if (InterfaceGone()) {
            dispatcher_.Fail(ENODEV, true);
            return true;
        }
        const int64_t left_ms = (deadline - SteadyClockNs()) / 1000000;
        if (left_ms <= 0) {
            break;
        }
        fds[0].revents = fds[1].revents = 0;
        (void)poll(fds, 2, static_cast<int>(std::min<int64_t>(left_ms, 10)));
        if (fds[1].revents != 0) {
            break;  // Close: the link-down report is moot
        }
        if ((fds[0].revents & POLLERR) != 0) {
            int err = 0;
            socklen_t len = sizeof err;
            if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err != 0 &&
                err != ENETDOWN) {
                dispatcher_.Fail(err, true);
                return true;
            }
        }
        if ((fds[0].revents & POLLIN) != 0) {
            break;  // frames again: the link is back
        }
    }
    dispatcher_.Fail(ENETDOWN, false);
    return false;
}

void Connection::RefreshClockOffset() {
    if (clock_fd_ >= 0) {
        uint64_t expired = 0;
        (void)!read(clock_fd_, &expired, sizeof expired);  // ECANCELED after a set
        if (!connection_internal::ArmClockWatch(clock_fd_)) {
            close(clock_fd_);  // no watch: from now on every batch reads the clocks
            clock_fd_ = -1;
        }
    }
    // Armed again before the clocks are read: a set after this reading
    // fires the watch again.
    int64_t system_ns = 0;
    int64_t steady_ns = 0;
    const int64_t gap_ns = StampMapper::ReadClocks(system_ns, steady_ns);
    stamps_.Refresh(system_ns, steady_ns, gap_ns);
    stamps_.set_watched(clock_fd_ >= 0);
}

int Connection::ReadBatch() {
    FrameReader& reader = *frames_;
    const int n = reader.ReadMapped(fd_, reader.batch_frames(), MSG_DONTWAIT, stamps_);
    if (n > 0) {
        CountAndDeliver(&reader.frame(0), static_cast<std::size_t>(n));
    }
    return n;
}

bool Connection::ReportReadError(int n, int& err) {
    if (n == -ENETDOWN) {
        // Link down: the waits under way learn of it; the link may come
        // back, so reading goes on. Unless the interface is gone.
        if (SettleLinkDown()) {
            err = dispatcher_.sticky_error();
            return true;
        }
        err = ENETDOWN;
        return false;
    }
    // The interface is gone (ENODEV) or the socket broke.
    dispatcher_.Fail(-n, true);
    err = dispatcher_.sticky_error();
    return true;
}

void Connection::ReadLoop() {
    ReadGate* const gate = gate_.get();
    pollfd fds[3] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}, {clock_fd_, POLLIN, 0}};
    nfds_t polled = clock_fd_ >= 0 ? 3 : 2;
    bool clock_set = false;
    for (;;) {
        if (gate != nullptr && !gate->TakeForReader()) {
            // A request reads the socket itself: park until it is done.
            gate->Park(kLeadIdleFirstNs, kLeadIdleMaxNs);
            if (gate->stopping() || dispatcher_.sticky_error() != 0) {
                return;  // Close, or a request met the socket's end
            }
            continue;
        }
        if (clock_set) {
            RefreshClockOffset();
            clock_set = false;
            polled = clock_fd_ >= 0 ? 3 : 2;  // without a watch now, if re-arming failed
        }
        int n = ReadBatch();
        if (gate != nullptr) {
            gate->ReleaseReader();
        }
        if (n > 0) {
            if (static_cast<std::size_t>(n) == frames_->batch_frames()) {
                continue;  // there may be more
            }
            // A short batch took everything queued: wait for more without
            // asking again (poll returns at once if frames came meanwhile).
            n = -EAGAIN;
        }
        if (n == 0 || n == -EINTR) {
            continue;
        }
        if (n == -EAGAIN) {
            fds[0].revents = fds[1].revents = fds[2].revents = 0;
            if (poll(fds, polled, -1) < 0 && errno != EINTR) {
                dispatcher_.Fail(errno, true);
                return;
            }
            if (fds[1].revents != 0) {
                return;  // Close
            }
            clock_set = fds[2].revents != 0;
            continue;
        }
        int err = 0;
        if (ReportReadError(n, err)) {
            return;
        }
    }
}
}  // namespace vartel
