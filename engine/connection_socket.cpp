// Connection's socket (engine/connection.h): opening, configuring and
// binding it with the kernel's filters, closing it, writing frames, and the
// counts. Fed mode's halves of Close and the write are in
// engine/fed_mode.cpp.
#include <linux/can.h>
#include <linux/can/raw.h>
#include <linux/sock_diag.h>
#include <net/if.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>

#include "bus/can_socket.h"
#include "engine/connection.h"
#include "engine/connection_internal.h"
#include "protocol/can_id.h"

namespace vartel {

namespace {

constexpr uint32_t kOurFrameMask = vartel_id::kEffFlag | vartel_id::kRtrFlag;
using vartel_id::CanId;
constexpr uint32_t kTypeIdMask = vartel_id::kTypeField;
constexpr uint32_t kNodeIdMask = vartel_id::kNodeField;

// CAN_RAW_FILTER entries for the kernel filter masks; empty = no filter.
std::vector<can_filter> KernelFilters(uint64_t type_mask, uint32_t node_mask) {
    std::vector<can_filter> filters;
    const bool all_types = type_mask == ~0ULL;
    const bool all_nodes = node_mask == ~0U;
    if (all_types && all_nodes) {
        return filters;
    }
    for (uint32_t t = 0; t < vartel_id::kTypeCount; ++t) {
        if ((type_mask >> t & 1U) == 0) {
            continue;
        }
        if (all_nodes) {
            filters.push_back({CanId(t, 0), kOurFrameMask | kTypeIdMask});
            continue;
        }
        for (uint32_t n = 0; n < vartel_id::kNodeCount; ++n) {
            if ((node_mask >> n & 1U) != 0) {
                filters.push_back({CanId(t, n), kOurFrameMask | kTypeIdMask | kNodeIdMask});
            }
        }
    }
    return filters;
}

}  // namespace

namespace connection_internal {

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

}  // namespace connection_internal

Connection::~Connection() {
    Close();
    Unregister(this);
}

int Connection::Open(const ConnectionOptions& options) {
    State expected = State::kNew;
    if (!state_.compare_exchange_strong(expected, State::kOpen)) {
        return -EALREADY;
    }
    auto fail = [&](int err, int fd) {
        if (fd >= 0) {
            close(fd);
        }
        state_.store(State::kClosed);
        return -err;
    };
    if (options.interface.empty() || options.interface.size() >= IFNAMSIZ) {
        return fail(ENODEV, -1);
    }
    if (options.batch_frames < 1 || options.batch_frames > kMaxBatchFrames) {
        return fail(EINVAL, -1);
    }
    try {
        frames_.reset(new FrameReader(options.batch_frames));
    } catch (const std::bad_alloc&) {
        return fail(ENOMEM, -1);
    }
    int fd = -1;
    int ifindex = 0;
    const int opened = OpenSocket(options, fd, ifindex);
    if (opened < 0) {
        return fail(-opened, -1);
    }
    const int stop_fd = eventfd(0, EFD_CLOEXEC);
    if (stop_fd < 0) {
        return fail(errno, fd);
    }
    interface_ = options.interface;
    options_ = options;
    ifindex_ = ifindex;
    fd_ = fd;
    stop_fd_ = stop_fd;
    clock_fd_ = timerfd_create(CLOCK_REALTIME, TFD_CLOEXEC | TFD_NONBLOCK);
    if (clock_fd_ >= 0 && !connection_internal::ArmClockWatch(clock_fd_)) {
        close(clock_fd_);
        clock_fd_ = -1;
    }
    {
        int64_t system_ns = 0;
        int64_t steady_ns = 0;
        const int64_t gap_ns = StampMapper::ReadClocks(system_ns, steady_ns);
        stamps_.Reset(system_ns, steady_ns, gap_ns);
        stamps_.set_watched(clock_fd_ >= 0);
    }
    if (options.requests_read) {
        gate_ = std::make_shared<ReadGate>();
        dispatcher_.set_gate(gate_);
    }
    // The reader takes no signal: they go to the program's own threads.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    const int err = pthread_create(&reader_, nullptr, &Connection::ReaderMain, this);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (err != 0) {
        close(stop_fd_);
        stop_fd_ = -1;
        if (clock_fd_ >= 0) {
            close(clock_fd_);
            clock_fd_ = -1;
        }
        fd_ = -1;
        return fail(err, fd);
    }
    reader_started_ = true;
    Register(this);
    return 0;
}

int Connection::OpenSocket(const ConnectionOptions& options, int& fd, int& ifindex) {
    auto close_with = [&](int err) {
        close(fd);
        fd = -1;
        return -err;
    };
    fd = socket(PF_CAN, SOCK_RAW | SOCK_CLOEXEC, CAN_RAW);
    if (fd < 0) {
        return -errno;
    }
    const int on = 1;
    if (setsockopt(fd, SOL_CAN_RAW, CAN_RAW_FD_FRAMES, &on, sizeof on) < 0) {
        return close_with(errno);
    }
    (void)EnableArrivalStamps(fd, false);
    if (options.receive_buffer_bytes > 0) {
        const int bytes = options.receive_buffer_bytes;
        // FORCE passes rmem_max (needs CAP_NET_ADMIN); else what is allowed.
        if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) < 0) {
            (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
        }
    }
    const can_err_mask_t errors = CAN_ERR_MASK;
    if (setsockopt(fd, SOL_CAN_RAW, CAN_RAW_ERR_FILTER, &errors, sizeof errors) < 0) {
        return close_with(errno);
    }
    const int own = options.receive_own ? 1 : 0;
    if (setsockopt(fd, SOL_CAN_RAW, CAN_RAW_RECV_OWN_MSGS, &own, sizeof own) < 0) {
        return close_with(errno);
    }
    const std::vector<can_filter> filters =
        KernelFilters(options.kernel_type_mask, options.kernel_node_mask);
    if (!filters.empty() &&
        setsockopt(fd, SOL_CAN_RAW, CAN_RAW_FILTER, filters.data(),
                   static_cast<socklen_t>(filters.size() * sizeof(can_filter))) < 0) {
        return close_with(errno);
    }
    if (options.kernel_type_mask == 0 || options.kernel_node_mask == 0) {
        // An empty filter set: the socket receives nothing.
        if (setsockopt(fd, SOL_CAN_RAW, CAN_RAW_FILTER, nullptr, 0) < 0) {
            return close_with(errno);
        }
    }
    int bound_index = 0;
    CanBindStep failed = CanBindStep::kLookup;
    const int bound = BindCanSocket(fd, options.interface, bound_index, failed);
    if (bound < 0) {
        return close_with(-bound);
    }
    ifindex = bound_index;
    return 0;
}

bool Connection::InterfaceGone() const {
    char name[IF_NAMESIZE];
    return if_indextoname(static_cast<unsigned>(ifindex_), name) == nullptr && errno == ENXIO;
}

void Connection::Close() {
    State expected = State::kOpen;
    if (!state_.compare_exchange_strong(expected, State::kClosed)) {
        state_.store(State::kClosed);
        return;
    }
    if (fed_) {
        CloseFed();
        return;
    }
    const uint64_t wake = 1;
    (void)!write(stop_fd_, &wake, sizeof wake);
    if (gate_ != nullptr) {
        gate_->Stop();
    }
    if (reader_started_) {
        pthread_join(reader_, nullptr);
        reader_started_ = false;
    }
    dispatcher_.CloseAll();
    if (gate_ != nullptr) {
        gate_->Shut();  // a request reading the socket saw stop_fd_ and steps down
    }
    {
        // No send is under way past this point, and none starts: state_ is
        // kClosed, and sends check it under the shared lock.
        std::unique_lock<std::shared_mutex> lock(fd_guard_);
        dropped_kernel_at_close_.store(dropped_kernel_replaced_ +
                                       connection_internal::KernelDrops(fd_));
        close(fd_);
        fd_ = -1;
    }
    close(stop_fd_);
    stop_fd_ = -1;
    if (clock_fd_ >= 0) {
        close(clock_fd_);
        clock_fd_ = -1;
    }
    Unregister(this);
}

int Connection::WriteFrame(const void* frame, std::size_t bytes) {
    if (fed_) {
        return WriteFed(frame, bytes);
    }
    std::shared_lock<std::shared_mutex> lock(fd_guard_);
    if (state_.load() != State::kOpen) {
        return -EBADF;
    }
    const int sticky = dispatcher_.sticky_error();
    if (sticky != 0) {
        return -sticky;
    }
    const int gap = link_error_.load();
    if (gap != 0) {
        return -gap;  // reconnect: fail fast until the link is back
    }
    const ssize_t n = write(fd_, frame, bytes);
    if (n < 0) {
        const int err = errno;
        if (options_.reconnect) {
            // A send takes the socket's pending error (the kernel hands it to
            // the first call that looks), so the reader may never see the link
            // go: the gap opens here then.
            const int gap = err == ENETDOWN                   ? ENETDOWN
                            : (err == ENXIO || err == ENODEV) ? ENODEV
                                                              : 0;
            if (gap == 0) {
                return -err;
            }
            lock.unlock();
            OpenGap(gap);
            return -gap;
        }
        if ((err == ENXIO || err == ENODEV || err == ENETDOWN) && InterfaceGone()) {
            // The interface was deleted: report it as the reader does.
            dispatcher_.Fail(ENODEV, true);
            return -ENODEV;
        }
        return -err;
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

void Connection::CountAndDeliver(const ReceivedFrame* frames, std::size_t n) {
    std::size_t ours = 0;
    for (std::size_t i = 0; i < n; ++i) {
        ours += IsOurFrame(frames[i]) ? 1U : 0U;
    }
    // Counted before any consumer can hold them, every frame before ours:
    // see Stats for the order a reader sees.
    received_.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
    received_ours_.fetch_add(ours, std::memory_order_release);
    dispatcher_.Deliver(frames, n);
}

ConnectionStats Connection::Stats() const {
    ConnectionStats s;
    // Ours first, then every frame (the reverse of CountAndDeliver's
    // order): received_ours never reads above received. And frames are
    // counted before they are delivered, so a frame that a consumer handed
    // out before this call is in both counts.
    s.received_ours = received_ours_.load(std::memory_order_acquire);
    s.received = received_.load(std::memory_order_relaxed);
    s.sent = sent_.load();
    {
        std::shared_lock<std::shared_mutex> lock(fd_guard_);
        s.dropped_kernel = fd_ >= 0
                               ? dropped_kernel_replaced_ + connection_internal::KernelDrops(fd_)
                               : dropped_kernel_at_close_.load();
    }
    s.gaps = gaps_.load();
    s.gap_ns = gap_ns_.load();
    s.dropped_queue = dispatcher_.dropped();
    s.dropped_backlog = dispatcher_.dropped_backlog();
    return s;
}

}  // namespace vartel
