// Connection's reader thread (engine/connection.h): the read loop, the
// read token it shares with leading requests, the link going down or the
// interface vanishing, and the clock watch that keeps arrival stamps on the
// steady clock when the system clock is set.
#include <net/if.h>
#include <poll.h>
#include <spdlog/spdlog.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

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

int Connection::SettleLinkDown() {
    // Deleting an interface closes it (ENETDOWN here), unlists it and then
    // reports ENODEV on the socket. Tell the two apart before either is
    // reported, so a deleted interface gives one outcome.
    // The socket is watched for errors only: frames queued before the link
    // went down keep it readable, which says nothing about the link.
    const int64_t deadline = SteadyClockNs() + kLinkSettleNs;
    pollfd fds[2] = {{fd_, 0, 0}, {stop_fd_, POLLIN, 0}};  // POLLERR is reported always
    for (;;) {
        if (InterfaceGone()) {
            return ENODEV;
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
                return err;
            }
        }
    }
    return ENETDOWN;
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
    // Link down: it may come back. Unless the interface is gone.
    const int what = n == -ENETDOWN ? SettleLinkDown() : -n;
    if (options_.reconnect && (what == ENETDOWN || what == ENODEV || what == ENXIO)) {
        err = what == ENXIO ? ENODEV : what;
        OpenGap(err);
        return false;
    }
    if (what == ENETDOWN) {
        // The waits under way learn of it; reading goes on.
        dispatcher_.Fail(ENETDOWN, false);
        err = ENETDOWN;
        return false;
    }
    // The interface is gone (ENODEV) or the socket broke.
    dispatcher_.Fail(what, true);
    err = dispatcher_.sticky_error();
    return true;
}

void Connection::OpenGap(int err) {
    {
        std::lock_guard<std::mutex> lock(gap_mutex_);
        const int before = link_error_.exchange(err);
        if (before == err) {
            return;
        }
        if (before == 0) {
            gap_start_steady_ns_ = SteadyClockNs();
            gap_start_system_ns_ = SystemClockNs();
        }
    }
    // Requests under way end now (their consumers fail for good); the
    // others wait on for the link.
    dispatcher_.FailAnswers(err);
    if (err == ENODEV) {
        spdlog::warn(
            "{}: the interface is gone; requests fail until it is back, then it is "
            "bound again",
            interface_);
    } else {
        spdlog::warn("{}: the link is down; requests fail until it is up again", interface_);
    }
}

void Connection::CloseGap() {
    int64_t length_ns = 0;
    int64_t start_system_ns = 0;
    {
        std::lock_guard<std::mutex> lock(gap_mutex_);
        length_ns = std::max<int64_t>(SteadyClockNs() - gap_start_steady_ns_, 0);
        start_system_ns = gap_start_system_ns_;
        link_error_.store(0);
    }
    dispatcher_.NoteGap(start_system_ns, SystemClockNs(), length_ns);
    gap_ns_.fetch_add(static_cast<uint64_t>(length_ns));
    const uint64_t count = gaps_.fetch_add(1) + 1;
    // A warning as the opening one: the gap as a whole is the event, and
    // its length is in this line.
    spdlog::warn("{}: the link is back after {:.3f} s (gap {}); reading again", interface_,
                 static_cast<double>(length_ns) / 1e9, count);
}

int Connection::Rebind() {
    int fd = -1;
    int ifindex = 0;
    const int opened = OpenSocket(options_, fd, ifindex);
    if (opened < 0) {
        return opened;
    }
    std::unique_lock<std::shared_mutex> lock(fd_guard_);
    dropped_kernel_replaced_ += connection_internal::KernelDrops(fd_);
    close(fd_);
    fd_ = fd;
    ifindex_ = ifindex;
    return 0;
}

namespace {

// Whether the interface `name` exists and is up.
bool InterfaceUp(int fd, const std::string& name) {
    ifreq request{};
    std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
    return ioctl(fd, SIOCGIFFLAGS, &request) == 0 && (request.ifr_flags & IFF_UP) != 0;
}

}  // namespace

bool Connection::AwaitLink() {
    // Only the interface's flags tell: the socket of a link that went down
    // may still hold frames queued before it did (readable, though the link
    // is down), and one whose interface is gone is of no use.
    pollfd stop = {stop_fd_, POLLIN, 0};
    last_rebind_error_ = 0;
    for (;;) {
        stop.revents = 0;
        (void)poll(&stop, 1, static_cast<int>(kLinkPollNs / 1000000));
        if (stop.revents != 0) {
            return false;  // Close
        }
        if (link_error_.load() == ENETDOWN) {
            if (InterfaceGone()) {
                OpenGap(ENODEV);
            } else if (InterfaceUp(fd_, interface_)) {
                CloseGap();  // the same socket reads again
                return true;
            }
            continue;
        }
        if (!InterfaceUp(fd_, interface_)) {
            continue;  // not there yet, or there but down
        }
        const int bound = Rebind();
        if (bound == 0) {
            CloseGap();
            return true;
        }
        if (bound != last_rebind_error_) {
            last_rebind_error_ = bound;
            spdlog::warn("{}: cannot bind to it again yet: {}", interface_, std::strerror(-bound));
        }
    }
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
        if (link_error_.load() != 0) {
            // Reconnect: a gap, opened by this thread or a request that read.
            const bool back = AwaitLink();
            if (gate != nullptr) {
                gate->ReleaseReader();
            }
            if (!back) {
                return;  // Close
            }
            fds[0].fd = fd_;  // bound again, maybe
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
            // Reconnect: looks at link_error_ now and then, since a send may
            // open the gap (WriteFrame) and nothing then wakes this poll.
            const int wait_ms = options_.reconnect ? static_cast<int>(kLinkPollNs / 1000000) : -1;
            if (poll(fds, polled, wait_ms) < 0 && errno != EINTR) {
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
