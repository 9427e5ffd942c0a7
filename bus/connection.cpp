/*
 * Runs a CAN FD raw socket with one reader thread and builds sending, subscribing and
 * request/answer exchanges on it. Open sets up the socket and starts ReadLoop, which moves batches
 * from the FrameReader into the Dispatcher; Send, SendRaw and Request all end in WriteFrame.
 * state_ moves forward only, so an object serves for one Open. Senders hold fd_guard_ shared
 * around the write, and Close takes it exclusively before the descriptor goes away.
 */
#include "bus/connection.h"

#include <linux/can.h>
#include <linux/can/raw.h>
#include <linux/sock_diag.h>
#include <net/if.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace vartel {

namespace {

constexpr uint32_t kOurFrameMask = CAN_EFF_FLAG | CAN_RTR_FLAG;
constexpr uint32_t kTypeIdMask = 0x3FU << 5;
constexpr uint32_t kNodeIdMask = 0x1FU;
constexpr uint8_t kBroadcastNode = 31;
constexpr std::size_t kRequestQueueFrames = 16;

// CAN_RAW_FILTER entries for the kernel filter masks; empty = no filter.
std::vector<can_filter> KernelFilters(uint64_t type_mask, uint32_t node_mask) {
    std::vector<can_filter> filters;
    const bool all_types = type_mask == ~0ULL;
    const bool all_nodes = node_mask == ~0U;
    if (all_types && all_nodes) {
        return filters;
    }
    for (uint32_t t = 0; t < 64; ++t) {
        if ((type_mask >> t & 1U) == 0) {
            continue;
        }
        if (all_nodes) {
            // The kernel passes a frame when its id and can_id agree in the mask bits. The flag
            // bits are in the mask and zero in can_id, so extended and remote frames fail. Type 3
            // gives can_id 0x60 for all nodes; with node 2 chosen, the entry below has 0x62.
            filters.push_back({t << 5, kOurFrameMask | kTypeIdMask});
            continue;
        }
        for (uint32_t n = 0; n < 32; ++n) {
            if ((node_mask >> n & 1U) != 0) {
                filters.push_back({(t << 5) | n, kOurFrameMask | kTypeIdMask | kNodeIdMask});
            }
        }
    }
    return filters;
}

// The socket's count of dropped frames (sk_drops), or 0 where unknown.
uint64_t KernelDrops(int fd) {
    uint32_t meminfo[SK_MEMINFO_VARS] = {};
    socklen_t len = sizeof meminfo;
    if (fd < 0 || getsockopt(fd, SOL_SOCKET, SO_MEMINFO, meminfo, &len) < 0 ||
        len <= SK_MEMINFO_DROPS * sizeof(uint32_t)) {
        return 0;
    }
    return meminfo[SK_MEMINFO_DROPS];
}

}  // namespace

Connection::~Connection() { Close(); }

int Connection::Open(const ConnectionOptions& options) {
    State expected = State::kNew;
    // The exchange lets a single caller through, even when two call Open at once. A later failure
    // stores kClosed, so a failed connection cannot be opened again.
    if (!state_.compare_exchange_strong(expected, State::kOpen)) {
        return -EALREADY;
    }
    // errno is passed by value before close runs, so close cannot overwrite the error returned.
    auto fail = [&](int err, int fd) {
        if (fd >= 0) {
            close(fd);
        }
        state_.store(State::kClosed);
        return -err;
    };
    // A name may have at most 15 characters: the memcpy below copies no terminator and relies on a
    // zero byte left by the memset.
    if (options.interface.empty() || options.interface.size() >= IFNAMSIZ) {
        return fail(ENODEV, -1);
    }
    const int fd = socket(PF_CAN, SOCK_RAW | SOCK_CLOEXEC, CAN_RAW);
    if (fd < 0) {
        return fail(errno, -1);
    }
    const int on = 1;
    if (setsockopt(fd, SOL_CAN_RAW, CAN_RAW_FD_FRAMES, &on, sizeof on) < 0) {
        return fail(errno, fd);
    }
    (void)EnableArrivalStamps(fd, false);
    if (options.receive_buffer_bytes > 0) {
        const int bytes = options.receive_buffer_bytes;
        // FORCE passes rmem_max (needs CAP_NET_ADMIN); else what is allowed.
        if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) < 0) {
            (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
        }
    }
    const int own = options.receive_own ? 1 : 0;
    if (setsockopt(fd, SOL_CAN_RAW, CAN_RAW_RECV_OWN_MSGS, &own, sizeof own) < 0) {
        return fail(errno, fd);
    }
    // Filters go in before bind, so no unfiltered frame from the interface reaches the queue
    // first.
    const std::vector<can_filter> filters =
        KernelFilters(options.kernel_type_mask, options.kernel_node_mask);
    if (!filters.empty() &&
        setsockopt(fd, SOL_CAN_RAW, CAN_RAW_FILTER, filters.data(),
                   static_cast<socklen_t>(filters.size() * sizeof(can_filter))) < 0) {
        return fail(errno, fd);
    }
    // KernelFilters returns an empty list both for "everything" and for a zero mask, so the zero
    // case is told apart here.
    if (options.kernel_type_mask == 0 || options.kernel_node_mask == 0) {
        // An empty filter set: the socket receives nothing.
        if (setsockopt(fd, SOL_CAN_RAW, CAN_RAW_FILTER, nullptr, 0) < 0) {
            return fail(errno, fd);
        }
    }
    ifreq ifr;
    std::memset(&ifr, 0, sizeof ifr);
    std::memcpy(ifr.ifr_name, options.interface.data(), options.interface.size());
    if (ioctl(fd, SIOCGIFINDEX, &ifr) < 0) {
        return fail(errno, fd);
    }
    sockaddr_can addr;
    std::memset(&addr, 0, sizeof addr);
    addr.can_family = AF_CAN;
    addr.can_ifindex = ifr.ifr_ifindex;
    if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) < 0) {
        return fail(errno, fd);
    }
    const int stop_fd = eventfd(0, EFD_CLOEXEC);
    if (stop_fd < 0) {
        return fail(errno, fd);
    }
    interface_ = options.interface;
    batch_frames_ = options.batch_frames == 0 ? 1 : options.batch_frames;
    fd_ = fd;
    stop_fd_ = stop_fd;

    // The reader takes no signal: they go to the program's own threads.
    sigset_t all, previous;
    // A new thread inherits its creator's signal mask, so all signals are blocked around the
    // construction and the caller's mask is put back on both paths.
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    try {
        reader_ = std::thread(&Connection::ReadLoop, this);
    } catch (const std::system_error& e) {
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        close(stop_fd_);
        stop_fd_ = -1;
        fd_ = -1;
        return fail(e.code().value() != 0 ? e.code().value() : EAGAIN, fd);
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return 0;
}

void Connection::ReadLoop() {
    FrameReader reader(batch_frames_);
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    for (;;) {
        // The read does not block; poll sleeps only after -EAGAIN, so under load no poll call is
        // spent per batch.
        const int n = reader.Read(fd_, reader.batch_frames(), MSG_DONTWAIT);
        if (n > 0) {
            received_.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
            const std::size_t ours = dispatcher_.Deliver(reader, static_cast<std::size_t>(n));
            received_ours_.fetch_add(ours, std::memory_order_relaxed);
            continue;
        }
        if (n == 0 || n == -EINTR) {
            continue;
        }
        if (n == -EAGAIN) {
            // Cleared because a poll that fails with EINTR need not write revents, and an old
            // value must not pass for a stop.
            fds[0].revents = fds[1].revents = 0;
            if (poll(fds, 2, -1) < 0 && errno != EINTR) {
                dispatcher_.Fail(errno, true);
                return;
            }
            if (fds[1].revents != 0) {
                return;  // Close
            }
            continue;
        }
        if (n == -ENETDOWN) {
            // Link down: the waits under way learn of it; the link may come
            // back, so reading goes on.
            dispatcher_.Fail(ENETDOWN, false);
            continue;
        }
        // The interface is gone (ENODEV) or the socket broke.
        dispatcher_.Fail(-n, true);
        return;
    }
}

void Connection::Close() {
    State expected = State::kOpen;
    if (!state_.compare_exchange_strong(expected, State::kClosed)) {
        state_.store(State::kClosed);
        return;
    }
    // Makes stop_fd_ readable, which ends the reader's unlimited poll; the join then ensures that
    // no batch is delivered after CloseAll.
    const uint64_t wake = 1;
    (void)!write(stop_fd_, &wake, sizeof wake);
    if (reader_.joinable()) {
        reader_.join();
    }
    dispatcher_.CloseAll();
    {
        // No send is under way past this point, and none starts: state_ is
        // kClosed, and sends check it under the shared lock.
        std::unique_lock<std::shared_mutex> lock(fd_guard_);
        // Read while the descriptor is still open, as the counter goes with the socket; Stats
        // reports this value from then on.
        dropped_kernel_at_close_.store(KernelDrops(fd_));
        close(fd_);
        fd_ = -1;
    }
    close(stop_fd_);
    stop_fd_ = -1;
}

int Connection::WriteFrame(const void* frame, std::size_t bytes) {
    // Shared, so sends may overlap each other while Close waits for them. The state test must come
    // under the lock; otherwise Close could run between the test and the write.
    std::shared_lock<std::shared_mutex> lock(fd_guard_);
    if (state_.load() != State::kOpen) {
        return -EBADF;
    }
    const int sticky = dispatcher_.sticky_error();
    if (sticky != 0) {
        return -sticky;
    }
    const ssize_t n = write(fd_, frame, bytes);
    if (n < 0) {
        return -errno;
    }
    if (static_cast<std::size_t>(n) != bytes) {
        return -EIO;
    }
    sent_.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

int Connection::Send(const vartel_msg_t& msg, uint8_t node) {
    uint8_t frame[kCanFdFrameBytes];
    EncodeFrame(msg, node, frame);
    return WriteFrame(frame, sizeof frame);
}

int Connection::SendRaw(uint32_t can_id, const uint8_t* data, std::size_t length, bool fd,
                        uint8_t fd_flags) {
    // The size written tells the kernel the frame kind: 72 bytes for FD, 16 for classic. The
    // memset keeps the bytes past length zero instead of stack contents.
    if (fd) {
        if (length > CANFD_MAX_DLEN) {
            return -EINVAL;
        }
        canfd_frame frame;
        std::memset(&frame, 0, sizeof frame);
        frame.can_id = can_id;
        frame.len = static_cast<uint8_t>(length);
        frame.flags = fd_flags;
        std::memcpy(frame.data, data, length);
        return WriteFrame(&frame, sizeof frame);
    }
    if (length > CAN_MAX_DLEN) {
        return -EINVAL;
    }
    can_frame frame;
    std::memset(&frame, 0, sizeof frame);
    frame.can_id = can_id;
    frame.len = static_cast<uint8_t>(length);
    std::memcpy(frame.data, data, length);
    return WriteFrame(&frame, sizeof frame);
}

std::shared_ptr<Consumer> Connection::Subscribe(const FrameFilter& filter, std::size_t capacity) {
    // The caller gets a real but closed consumer, so its first wait ends with kClosed and no null
    // test is needed.
    if (state_.load() == State::kClosed) {
        auto consumer = std::make_shared<Consumer>(filter, capacity);
        consumer->Close();
        return consumer;
    }
    return dispatcher_.Add(filter, capacity);
}

void Connection::Unsubscribe(const std::shared_ptr<Consumer>& consumer) {
    dispatcher_.Remove(consumer);
}

int Connection::Request(vartel_msg_t msg, uint8_t node, const ReplySpec& reply, int64_t timeout_ns,
                        int resends, ReceivedFrame& answer, const WaitHook& hook) {
    node = static_cast<uint8_t>(node & kNodeIdMask);
    FrameFilter filter = reply.filter;
    // Node 3 gives mask 0x8, so answers from other nodes are left out; the masking above keeps the
    // shift below 32.
    filter.node_mask = node == kBroadcastNode ? ~0U : 1U << node;
    uint8_t tag = 0;
    if (reply.assign_tag) {
        tag = tags_.Acquire(node, timeout_ns);
        if (tag == 0) {
            return -EAGAIN;
        }
        msg.uuid = tag;
        filter.tag = tag;
    }
    // Subscribed before the first send: the answer cannot slip past.
    filter.not_before_steady_ns = SteadyClockNs();
    auto consumer = dispatcher_.Add(filter, kRequestQueueFrames);
    int status = kTimedOut;
    // Only a timeout leads to another try: resends = 2 allows three sends. Other failures end the
    // loop at once. The tag and the consumer stay the same, so a late answer to the first try
    // still satisfies the second.
    for (int attempt = 0; attempt <= resends && status == kTimedOut; ++attempt) {
        status = Send(msg, node);
        if (status == 0) {
            status = consumer->Take(answer, timeout_ns, hook);
        }
    }
    dispatcher_.Remove(consumer);
    // The tag is released after the consumer is gone, so it stays reserved for as long as this
    // request can still match answers.
    if (tag != 0) {
        tags_.Release(node, tag);
    }
    return status;
}

ConnectionStats Connection::Stats() const {
    ConnectionStats s;
    s.received = received_.load();
    s.received_ours = received_ours_.load();
    s.sent = sent_.load();
    {
        // The lock keeps Close from closing fd_ during the query. The counters are read one by
        // one, so together they are not a snapshot of one moment.
        std::shared_lock<std::shared_mutex> lock(fd_guard_);
        s.dropped_kernel = fd_ >= 0 ? KernelDrops(fd_) : dropped_kernel_at_close_.load();
    }
    s.dropped_queue = dispatcher_.dropped();
    return s;
}

}  // namespace vartel
