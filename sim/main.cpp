// vartel-sim: plays simulated nodes on a SocketCAN interface.
//
// One thread, one poll loop over the CAN socket, a timerfd armed for the
// fleet's next deadline and a signalfd for SIGINT/SIGTERM/SIGHUP (a closed
// terminal ends it as a kill does, with its stats line): the process
// sleeps whenever no frame and no deadline is due. Received frames are read
// in batches (recvmmsg) and the nodes' frames are written in batches
// (sendmmsg); a full socket send buffer keeps frames in an outbox that is
// retried after kRetryNs.
//
// The interface may go down or vanish under it. Link down (ENETDOWN on the
// socket): one warning, the nodes' frames are discarded and counted, and the
// interface flags are checked every kLinkCheckNs until it is up again.
// Interface deleted (ENODEV; the kernel unbinds the socket): one warning,
// then the name is looked up every kLinkCheckNs and a new socket is bound
// once an interface of that name exists again. Neither state busy-loops.
#include <linux/can.h>
#include <linux/can/raw.h>
#include <linux/sock_diag.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "bus/can_socket.h"
#include "core/fleet.h"
#include "options.h"
#include "protocol/vartel_msg.h"

namespace {

using vsim::kNever;

static_assert(sizeof(canfd_frame) == kCanFdFrameBytes, "canfd_frame layout");

constexpr unsigned kBatch = 64;                         // frames per recvmmsg / sendmmsg
constexpr int kReceiveBufferBytes = 4 << 20;            // room for a burst of a fast host
constexpr int64_t kRetryNs = vsim::kNsPerMs;            // send retry after ENOBUFS/EAGAIN
constexpr int64_t kLinkCheckNs = 200 * vsim::kNsPerMs;  // link state poll while down/gone

int64_t MonotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// The raw CAN FD socket: non-blocking, own frames not looped back to it,
// kernel drop counter delivered with every frame (SO_RXQ_OVFL).
// `quiet`: failures are logged at debug level (retries while waiting for
// the interface to come back).
int OpenCan(const std::string& interface, bool quiet = false) {
    const auto fail = [quiet](const std::string& text) {
        if (quiet) {
            spdlog::debug("{}", text);
        } else {
            spdlog::error("{}", text);
        }
    };
    const int fd = socket(PF_CAN, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, CAN_RAW);
    if (fd < 0) {
        fail(std::string("socket(PF_CAN): ") + std::strerror(errno));
        return -1;
    }
    const int on = 1;
    if (setsockopt(fd, SOL_CAN_RAW, CAN_RAW_FD_FRAMES, &on, sizeof on) < 0) {
        fail(interface + ": no CAN FD support: " + std::strerror(errno));
        close(fd);
        return -1;
    }
    (void)setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
    const int size = kReceiveBufferBytes;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) < 0) {
        (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    int ifindex = 0;
    vartel::CanBindStep failed = vartel::CanBindStep::kLookup;
    const int bound = vartel::BindCanSocket(fd, interface, ifindex, failed);
    if (bound < 0) {
        fail(failed == vartel::CanBindStep::kLookup
                 ? "no CAN interface " + interface + ": " + std::strerror(-bound)
                 : "bind " + interface + ": " + std::strerror(-bound));
        close(fd);
        return -1;
    }
    return fd;
}

// SO_MEMINFO's drop counter of a socket (0 when unavailable).
uint32_t SocketDrops(int fd) {
    uint32_t meminfo[SK_MEMINFO_VARS] = {};
    socklen_t length = sizeof meminfo;
    if (getsockopt(fd, SOL_SOCKET, SO_MEMINFO, meminfo, &length) == 0 &&
        length >= (SK_MEMINFO_DROPS + 1) * sizeof(uint32_t)) {
        return meminfo[SK_MEMINFO_DROPS];
    }
    return 0;
}

// Owns the CAN socket from construction (it may replace it, see the top of
// the file); the timer and signal descriptors stay the caller's.
class Loop {
public:
    Loop(std::string interface, int can_fd, int timer_fd, int signal_fd, vsim::Fleet& fleet)
        : interface_(std::move(interface)),
          can_fd_(can_fd),
          timer_fd_(timer_fd),
          signal_fd_(signal_fd),
          fleet_(fleet) {}
    ~Loop() { close(can_fd_); }
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

    void Run() {
        for (;;) {
            const int64_t now = MonotonicNs();
            fleet_.Advance(now);
            fleet_.TakeDue(now, due_);
            outbox_.insert(outbox_.end(), due_.begin(), due_.end());
            due_.clear();
            if (link_ != Link::kUp && now >= next_link_check_ns_) {
                CheckLink(now);
            }
            const bool blocked = !Flush();
            int64_t deadline = blocked ? now + kRetryNs : fleet_.NextDeadlineNs();
            if (link_ != Link::kUp) {
                deadline = std::min(deadline, next_link_check_ns_);
            }
            ArmTimer(deadline);

            pollfd fds[3] = {{can_fd_, POLLIN, 0}, {timer_fd_, POLLIN, 0}, {signal_fd_, POLLIN, 0}};
            if (poll(fds, 3, -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                spdlog::error("poll: {}", std::strerror(errno));
                return;
            }
            if ((fds[2].revents & POLLIN) != 0) {
                signalfd_siginfo info{};
                (void)!read(signal_fd_, &info, sizeof info);
                spdlog::info("signal {}: stopping", info.ssi_signo);
                return;
            }
            if ((fds[1].revents & POLLIN) != 0) {
                uint64_t expirations = 0;
                (void)!read(timer_fd_, &expirations, sizeof expirations);
            }
            if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
                TakeSocketError(MonotonicNs());
            }
            if ((fds[0].revents & POLLIN) != 0) {
                Receive();
            }
        }
    }

    // Reads, without handing them to the fleet, the frames still queued on
    // the socket at stop, and then the socket's final drop counter. After
    // it, received + unread_at_stop + kernel_drops is every frame the bus
    // offered the socket up to this call.
    void DrainAtStop() {
        for (;;) {
            PrepareReceive();
            const int n = recvmmsg(can_fd_, msgs_, kBatch, MSG_DONTWAIT, nullptr);
            if (n <= 0) {
                break;
            }
            unread_at_stop += static_cast<uint64_t>(n);
        }
        // SO_RXQ_OVFL travels with a frame and gives the drops counted when
        // that frame was queued: drops after the last queued frame show only
        // here. The counter is the socket's own (u32, wraps); the drops of
        // sockets replaced earlier are added.
        kernel_drops = drops_of_closed_sockets_ + SocketDrops(can_fd_);
    }

    uint64_t frames_sent = 0;
    uint64_t send_retries = 0;
    uint64_t unread_at_stop = 0;       // frames still queued at stop, never handed to the fleet
    uint64_t kernel_drops = 0;         // frames the socket queues lost (the kernel's count)
    uint64_t discarded_link_down = 0;  // node frames not sent while the link was down or gone

private:
    enum class Link { kUp, kDown, kGone };

    // A pending socket error (POLLERR): read and cleared with SO_ERROR, so
    // that poll does not report it again.
    void TakeSocketError(int64_t now) {
        int error = 0;
        socklen_t length = sizeof error;
        if (getsockopt(can_fd_, SOL_SOCKET, SO_ERROR, &error, &length) < 0) {
            error = errno;
        }
        if (error == ENETDOWN || error == ENODEV || error == ENXIO) {
            LinkLost(error == ENETDOWN ? Link::kDown : Link::kGone, now);
        } else if (error != 0) {
            spdlog::warn("{}: socket error: {}", interface_, std::strerror(error));
        }
    }

    void LinkLost(Link state, int64_t now) {
        if (state == link_ || (link_ == Link::kGone && state == Link::kDown)) {
            return;
        }
        link_ = state;
        next_link_check_ns_ = now + kLinkCheckNs;
        if (state == Link::kDown) {
            spdlog::warn("{}: link down; node frames are discarded until it is up again",
                         interface_);
        } else {
            spdlog::warn("{}: interface gone; waiting for it to come back", interface_);
        }
    }

    // Called every kLinkCheckNs while the link is not up.
    void CheckLink(int64_t now) {
        next_link_check_ns_ = now + kLinkCheckNs;
        if (link_ == Link::kDown) {
            ifreq ifr{};
            std::strncpy(ifr.ifr_name, interface_.c_str(), sizeof ifr.ifr_name - 1);
            if (ioctl(can_fd_, SIOCGIFFLAGS, &ifr) < 0) {
                if (errno == ENODEV) {
                    LinkLost(Link::kGone, now);
                }
                return;
            }
            if ((ifr.ifr_flags & IFF_UP) != 0) {
                link_ = Link::kUp;
                spdlog::warn("{}: link up again ({} node frames discarded while down)", interface_,
                             discarded_link_down);
            }
            return;
        }
        if (if_nametoindex(interface_.c_str()) == 0) {
            return;
        }
        const int fd = OpenCan(interface_, /*quiet=*/true);
        if (fd < 0) {
            return;
        }
        drops_of_closed_sockets_ += SocketDrops(can_fd_);
        close(can_fd_);
        can_fd_ = fd;
        link_ = Link::kUp;
        spdlog::warn("{}: interface back; listening again ({} node frames discarded while gone)",
                     interface_, discarded_link_down);
    }

    void PrepareReceive() {
        for (unsigned i = 0; i < kBatch; ++i) {
            std::memset(frames_[i], 0, kCanFdFrameBytes);
            iov_[i] = iovec{frames_[i], kCanFdFrameBytes};
            msgs_[i] = mmsghdr{};
            msgs_[i].msg_hdr.msg_iov = &iov_[i];
            msgs_[i].msg_hdr.msg_iovlen = 1;
            msgs_[i].msg_hdr.msg_control = control_[i].data();
            msgs_[i].msg_hdr.msg_controllen = control_[i].size();
        }
    }

    // Reads until the socket is empty (at most a few batches per turn so
    // that deadlines keep being served under a flood).
    void Receive() {
        for (int round = 0; round < 16; ++round) {
            PrepareReceive();
            const int n = recvmmsg(can_fd_, msgs_, kBatch, MSG_DONTWAIT, nullptr);
            if (n <= 0) {
                if (n < 0 && errno != EAGAIN && errno != EINTR && errno != ENETDOWN) {
                    spdlog::error("recvmmsg: {}", std::strerror(errno));
                }
                return;
            }
            const int64_t now = MonotonicNs();
            for (int i = 0; i < n; ++i) {
                msghdr& h = msgs_[i].msg_hdr;
                for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
                    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) {
                        uint32_t drops = 0;
                        std::memcpy(&drops, CMSG_DATA(c), sizeof drops);
                        kernel_drops = drops_of_closed_sockets_ + drops;
                    }
                }
                if (msgs_[i].msg_len == 0) {
                    continue;
                }
                vartel_msg_t msg;
                std::memset(&msg, 0, sizeof msg);
                DecodeFrame(frames_[i], msg);
                fleet_.OnFrame(msg, now);
            }
            if (static_cast<unsigned>(n) < kBatch) {
                return;
            }
        }
    }

    // Writes the outbox; false when the socket refused (frames kept).
    bool Flush() {
        while (!outbox_.empty()) {
            const unsigned count =
                static_cast<unsigned>(std::min<std::size_t>(outbox_.size(), kBatch));
            for (unsigned i = 0; i < count; ++i) {
                EncodeFrame(outbox_[i].msg, outbox_[i].node, out_frames_[i]);
                out_iov_[i] = iovec{out_frames_[i], kCanFdFrameBytes};
                out_msgs_[i] = mmsghdr{};
                out_msgs_[i].msg_hdr.msg_iov = &out_iov_[i];
                out_msgs_[i].msg_hdr.msg_iovlen = 1;
            }
            const int n = sendmmsg(can_fd_, out_msgs_, count, MSG_DONTWAIT);
            if (n < 0) {
                if (errno == ENOBUFS || errno == EAGAIN || errno == EINTR) {
                    ++send_retries;
                    return false;
                }
                if (errno == ENETDOWN || errno == ENODEV || errno == ENXIO) {
                    LinkLost(errno == ENETDOWN ? Link::kDown : Link::kGone, MonotonicNs());
                }
                if (link_ != Link::kUp) {
                    discarded_link_down += outbox_.size();
                    outbox_.clear();
                    return true;
                }
                spdlog::error("sendmmsg: {}; {} frames discarded", std::strerror(errno),
                              outbox_.size());
                outbox_.clear();
                return true;
            }
            frames_sent += static_cast<uint64_t>(n);
            outbox_.erase(outbox_.begin(), outbox_.begin() + n);
        }
        return true;
    }

    void ArmTimer(int64_t deadline_ns) {
        itimerspec when{};
        if (deadline_ns != kNever) {
            deadline_ns = std::max<int64_t>(deadline_ns, 1);
            when.it_value.tv_sec = static_cast<time_t>(deadline_ns / 1000000000LL);
            when.it_value.tv_nsec = static_cast<long>(deadline_ns % 1000000000LL);
        }  // all zero: disarmed
        if (timerfd_settime(timer_fd_, TFD_TIMER_ABSTIME, &when, nullptr) < 0) {
            spdlog::error("timerfd_settime: {}", std::strerror(errno));
        }
    }

    std::string interface_;
    int can_fd_;
    Link link_ = Link::kUp;
    int64_t next_link_check_ns_ = kNever;
    uint64_t drops_of_closed_sockets_ = 0;
    int timer_fd_;
    int signal_fd_;
    vsim::Fleet& fleet_;
    std::vector<vsim::OutFrame> due_;
    std::deque<vsim::OutFrame> outbox_;

    uint8_t frames_[kBatch][kCanFdFrameBytes]{};
    iovec iov_[kBatch]{};
    mmsghdr msgs_[kBatch]{};
    std::array<std::array<uint8_t, CMSG_SPACE(sizeof(uint32_t))>, kBatch> control_{};
    uint8_t out_frames_[kBatch][kCanFdFrameBytes]{};
    iovec out_iov_[kBatch]{};
    mmsghdr out_msgs_[kBatch]{};
};

std::string NodeList(const std::vector<uint8_t>& ids) {
    std::string s;
    for (uint8_t id : ids) {
        s += (s.empty() ? "" : ",") + std::to_string(id);
    }
    return s;
}

double CpuSeconds(const timeval& tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    vsim::SimOptions options;
    const int parsed = vsim::ParseOptions(argc, argv, options);
    if (parsed != 0) {
        return parsed == 2 ? 0 : 2;
    }
    auto logger = spdlog::stderr_color_st("vartel-sim");
    spdlog::set_default_logger(logger);
    spdlog::set_pattern("%H:%M:%S.%e %^%L%$ %v");
    spdlog::set_level(spdlog::level::from_str(options.log_level));

    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    sigprocmask(SIG_BLOCK, &signals, nullptr);
    const int signal_fd = signalfd(-1, &signals, SFD_CLOEXEC);
    const int timer_fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    const int can_fd = OpenCan(options.interface);
    if (signal_fd < 0 || timer_fd < 0 || can_fd < 0) {
        return 1;
    }

    vsim::Fleet fleet(options.nodes, options.node, options.faults, options.seed, MonotonicNs());
    spdlog::info("playing nodes {} on {} (seed {})", NodeList(options.nodes), options.interface,
                 options.seed);
    // Readiness line on stdout for scripts that wait for it.
    std::printf("vartel-sim: ready on %s, nodes %s\n", options.interface.c_str(),
                NodeList(options.nodes).c_str());
    std::fflush(stdout);

    Loop loop(options.interface, can_fd, timer_fd, signal_fd, fleet);
    loop.Run();
    loop.DrainAtStop();

    const vsim::FleetStats& s = fleet.Stats();
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    spdlog::info(
        "stats: received {} (ignored {}, dropped by fault {}), unread at stop {}, kernel queue "
        "drops {}, produced {}, sent {} (dropped by fault {}, delayed {}, send retries {}, "
        "discarded while the link was down {}), cpu user {:.3f} s sys {:.3f} s",
        s.received, s.ignored, s.dropped_in, loop.unread_at_stop, loop.kernel_drops, s.produced,
        loop.frames_sent, s.dropped_out, s.delayed, loop.send_retries, loop.discarded_link_down,
        CpuSeconds(usage.ru_utime), CpuSeconds(usage.ru_stime));
    close(timer_fd);
    close(signal_fd);
    return 0;
}
