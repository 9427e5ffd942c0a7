#include "engine/connection.h"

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
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>

#include "bus/can_socket.h"
#include "protocol/can_id.h"

namespace vartel {

namespace {

constexpr uint32_t kOurFrameMask = CAN_EFF_FLAG | CAN_RTR_FLAG;
using vartel_id::CanId;
using vartel_id::kBroadcastNode;
constexpr uint32_t kTypeIdMask = vartel_id::kTypeField;
constexpr uint32_t kNodeIdMask = vartel_id::kNodeField;
constexpr std::size_t kRequestQueueFrames = 16;
// Lead's result when it stepped down before the answer came.
constexpr int kNotYet = 1;

// Arms `fd` (a CLOCK_REALTIME timerfd) to turn readable when the clock is
// set: an absolute expiry that never comes, cancelled on a set.
bool ArmClockWatch(int fd) {
    itimerspec never{};
    never.it_value.tv_sec = static_cast<time_t>(1) << 40;
    return timerfd_settime(fd, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &never, nullptr) == 0;
}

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

// Every open connection, for the fork handlers. Never freed: a connection
// may close during the process's exit, after static destructors ran.
std::mutex& RegistryMutex() {
    static std::mutex* const mutex = new std::mutex();
    return *mutex;
}

std::vector<Connection*>& Registry() {
    static std::vector<Connection*>* const registry = new std::vector<Connection*>();
    return *registry;
}

void Unregister(Connection* c) {
    std::lock_guard<std::mutex> lock(RegistryMutex());
    auto& all = Registry();
    all.erase(std::remove(all.begin(), all.end(), c), all.end());
}

std::once_flag g_fork_handlers;

// The fed connection whose writer this thread is running, and how many of
// its writes are nested here (a writer that sends again); Close from inside
// a writer does not wait for those.
thread_local const Connection* t_writing = nullptr;
thread_local int t_writing_depth = 0;

}  // namespace

Connection::~Connection() {
    Close();
    Unregister(this);
}

void Connection::PrepareForkAll() {
    RegistryMutex().lock();
    for (Connection* c : Registry()) {
        // The order every other path takes them in: send guard, dispatcher,
        // consumers.
        c->fd_guard_.lock();
        c->dispatcher_.PrepareFork();
    }
}

void Connection::ParentAfterForkAll() {
    for (Connection* c : Registry()) {
        c->dispatcher_.ParentAfterFork();
        c->fd_guard_.unlock();
    }
    RegistryMutex().unlock();
}

void Connection::ChildAfterForkAll() {
    // Only the forking thread exists here; the locks it took before fork
    // are made anew rather than released (a lock's owner is a thread id,
    // and the child's differs), and nothing wakes a waiter of the parent.
    for (Connection* c : Registry()) {
        c->state_.store(State::kClosed);
        c->reader_started_ = false;  // the parent's thread; not ours to join
        c->dispatcher_.ChildAfterFork();
        c->tags_.ResetInChild();
        if (c->fd_ >= 0) {
            c->dropped_kernel_at_close_.store(KernelDrops(c->fd_));
            close(c->fd_);
            c->fd_ = -1;
        }
        if (c->stop_fd_ >= 0) {
            close(c->stop_fd_);  // never written: that would stop the parent's reader
            c->stop_fd_ = -1;
        }
        if (c->clock_fd_ >= 0) {
            close(c->clock_fd_);
            c->clock_fd_ = -1;
        }
        if (c->gate_ != nullptr) {
            c->gate_->ResetInChild();
        }
        new (&c->fd_guard_) std::shared_mutex();
        new (&c->writer_mutex_) std::mutex();
        new (&c->writers_idle_) std::condition_variable();
        c->writers_busy_ = 0;
    }
    Registry().clear();
    new (&RegistryMutex()) std::mutex();
}

void* Connection::ReaderMain(void* self) {
    static_cast<Connection*>(self)->ReadLoop();
    return nullptr;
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
    const can_err_mask_t errors = CAN_ERR_MASK;
    if (setsockopt(fd, SOL_CAN_RAW, CAN_RAW_ERR_FILTER, &errors, sizeof errors) < 0) {
        return fail(errno, fd);
    }
    const int own = options.receive_own ? 1 : 0;
    if (setsockopt(fd, SOL_CAN_RAW, CAN_RAW_RECV_OWN_MSGS, &own, sizeof own) < 0) {
        return fail(errno, fd);
    }
    const std::vector<can_filter> filters =
        KernelFilters(options.kernel_type_mask, options.kernel_node_mask);
    if (!filters.empty() &&
        setsockopt(fd, SOL_CAN_RAW, CAN_RAW_FILTER, filters.data(),
                   static_cast<socklen_t>(filters.size() * sizeof(can_filter))) < 0) {
        return fail(errno, fd);
    }
    if (options.kernel_type_mask == 0 || options.kernel_node_mask == 0) {
        // An empty filter set: the socket receives nothing.
        if (setsockopt(fd, SOL_CAN_RAW, CAN_RAW_FILTER, nullptr, 0) < 0) {
            return fail(errno, fd);
        }
    }
    int ifindex = 0;
    CanBindStep failed = CanBindStep::kLookup;
    const int bound = BindCanSocket(fd, options.interface, ifindex, failed);
    if (bound < 0) {
        return fail(-bound, fd);
    }
    const int stop_fd = eventfd(0, EFD_CLOEXEC);
    if (stop_fd < 0) {
        return fail(errno, fd);
    }
    interface_ = options.interface;
    ifindex_ = ifindex;
    fd_ = fd;
    stop_fd_ = stop_fd;
    clock_fd_ = timerfd_create(CLOCK_REALTIME, TFD_CLOEXEC | TFD_NONBLOCK);
    if (clock_fd_ >= 0 && !ArmClockWatch(clock_fd_)) {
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
    std::call_once(g_fork_handlers, [] {
        (void)pthread_atfork(&Connection::PrepareForkAll, &Connection::ParentAfterForkAll,
                             &Connection::ChildAfterForkAll);
    });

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
    {
        std::lock_guard<std::mutex> lock(RegistryMutex());
        Registry().push_back(this);
    }
    return 0;
}

int Connection::OpenFed(const std::string& name, FrameWriter writer) {
    if (!writer) {
        return -EINVAL;
    }
    State expected = State::kNew;
    if (!state_.compare_exchange_strong(expected, State::kOpen)) {
        return -EALREADY;
    }
    fed_ = true;
    interface_ = name;
    writer_ = std::move(writer);
    std::call_once(g_fork_handlers, [] {
        (void)pthread_atfork(&Connection::PrepareForkAll, &Connection::ParentAfterForkAll,
                             &Connection::ChildAfterForkAll);
    });
    std::lock_guard<std::mutex> lock(RegistryMutex());
    Registry().push_back(this);
    return 0;
}

int Connection::Feed(uint32_t can_id, uint8_t flags, const uint8_t* data, std::size_t length,
                     int64_t arrival_system_ns) {
    if (!fed_) {
        return -ENOTSUP;
    }
    const bool fd = (flags & kFdFlagFdf) != 0;
    if (length > (fd ? std::size_t{CANFD_MAX_DLEN} : std::size_t{CAN_MAX_DLEN})) {
        return -EINVAL;
    }
    if (state_.load() != State::kOpen) {
        return kClosed;
    }
    ReceivedFrame frame;
    std::memset(frame.bytes, 0, sizeof frame.bytes);
    std::memcpy(frame.bytes, &can_id, sizeof can_id);
    frame.bytes[kCanFrameLengthOffset] = static_cast<uint8_t>(length);
    if (fd) {
        frame.bytes[kCanFrameLengthOffset + 1] = flags;
    }
    if (length > 0) {
        std::memcpy(frame.bytes + kCanFrameDataOffset, data, length);
    }
    frame.read_bytes = static_cast<uint32_t>(fd ? sizeof(canfd_frame) : sizeof(can_frame));
    frame.arrival_system_ns = arrival_system_ns;
    frame.arrival_steady_ns = SteadyClockNs();
    received_.fetch_add(1, std::memory_order_relaxed);
    received_ours_.fetch_add(dispatcher_.Deliver(&frame, 1), std::memory_order_relaxed);
    return 0;
}

void Connection::ReportFailure(int err) {
    if (fed_ && err > 0) {
        dispatcher_.Fail(err, true);
    }
}

FrameWriter Connection::TakeWriter() {
    if (state_.load() != State::kClosed || t_writing == this) {
        return nullptr;  // open, or called from inside the writer: it stays
    }
    std::lock_guard<std::mutex> lock(writer_mutex_);
    return std::move(writer_);
}

bool Connection::InterfaceGone() const {
    char name[IF_NAMESIZE];
    return if_indextoname(static_cast<unsigned>(ifindex_), name) == nullptr && errno == ENXIO;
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
        if (!ArmClockWatch(clock_fd_)) {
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
        received_.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
        const std::size_t ours = dispatcher_.Deliver(&reader.frame(0), static_cast<std::size_t>(n));
        received_ours_.fetch_add(ours, std::memory_order_relaxed);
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

void Connection::Close() {
    State expected = State::kOpen;
    if (!state_.compare_exchange_strong(expected, State::kClosed)) {
        state_.store(State::kClosed);
        return;
    }
    if (fed_) {
        dispatcher_.CloseAll();
        // No write starts from here on (state_ is kClosed); the last one
        // under way returns.
        std::unique_lock<std::mutex> lock(writer_mutex_);
        const int own = t_writing == this ? t_writing_depth : 0;
        writers_idle_.wait(lock, [this, own] { return writers_busy_ <= own; });
        lock.unlock();
        Unregister(this);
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
        dropped_kernel_at_close_.store(KernelDrops(fd_));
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
        const int sticky = dispatcher_.sticky_error();
        if (sticky != 0) {
            return -sticky;
        }
        {
            std::lock_guard<std::mutex> lock(writer_mutex_);
            if (state_.load() != State::kOpen) {
                return -EBADF;
            }
            ++writers_busy_;
        }
        const Connection* const outer = t_writing;
        const int outer_depth = t_writing_depth;
        t_writing_depth = outer == this ? outer_depth + 1 : 1;
        t_writing = this;
        const int status = writer_(static_cast<const uint8_t*>(frame), bytes);
        t_writing = outer;
        t_writing_depth = outer_depth;
        {
            std::lock_guard<std::mutex> lock(writer_mutex_);
            if (--writers_busy_ == 0) {
                writers_idle_.notify_all();
            }
        }
        if (status == 0) {
            sent_.fetch_add(1, std::memory_order_relaxed);
        }
        return status > 0 ? -status : status;
    }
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
        const int err = errno;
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

std::shared_ptr<Consumer> Connection::Subscribe(const FrameFilter& filter, std::size_t capacity,
                                                bool backlog) {
    if (state_.load() != State::kOpen) {
        auto consumer = std::make_shared<Consumer>(filter, capacity);
        consumer->Close();
        return consumer;
    }
    // Close may run meanwhile: the dispatcher closes what it adds after
    // CloseAll.
    return dispatcher_.Add(filter, capacity, backlog);
}

void Connection::Unsubscribe(const std::shared_ptr<Consumer>& consumer) {
    dispatcher_.Remove(consumer);
}

int Connection::PrepareRequest(vartel_msg_t& msg, uint8_t node, const ReplySpec& reply,
                               int64_t tag_wait_ns, const WaitHook& hook, int64_t& now_ns,
                               StartedRequest& started, FrameFilter& filter) {
    if (state_.load() != State::kOpen) {
        return kClosed;
    }
    started.node = static_cast<uint8_t>(node & kNodeIdMask);
    filter = reply.filter;
    filter.node_mask = started.node == kBroadcastNode ? ~0U : 1U << started.node;
    started.tag = 0;
    if (reply.assign_tag) {
        const int taken = tags_.Acquire(started.node, tag_wait_ns, now_ns, hook, started.tag);
        if (taken != kOk) {
            return taken;
        }
        msg.uuid = started.tag;
        filter.tag = started.tag;
    }
    // Read before anything is sent, after the tag became ours.
    filter.not_before_steady_ns = now_ns;
    return 0;
}

int Connection::BeginRequest(vartel_msg_t& msg, uint8_t node, const ReplySpec& reply,
                             int64_t tag_wait_ns, std::size_t capacity, StartedRequest& started) {
    int64_t now = SteadyClockNs();
    FrameFilter filter;
    const int status = PrepareRequest(msg, node, reply, tag_wait_ns, nullptr, now, started, filter);
    if (status != 0) {
        return status;
    }
    started.consumer = Subscribe(filter, capacity);
    return 0;
}

namespace {

// The answer consumer a thread's last blocking request used, kept for its
// next one (of any connection): Request hands none out, so the thread owns
// it alone between requests.
thread_local std::shared_ptr<Consumer> t_request_consumer;

}  // namespace

int Connection::Request(vartel_msg_t msg, uint8_t node, const ReplySpec& reply, int64_t timeout_ns,
                        int resends, ReceivedFrame& answer, const WaitHook& hook) {
    // The request's one clock reading: the tag's, the filter's and the first
    // try's start (the tag's wait reads again, if it has to wait).
    int64_t now = SteadyClockNs();
    StartedRequest started;
    FrameFilter filter;
    int status = PrepareRequest(msg, node, reply, timeout_ns, hook, now, started, filter);
    if (status != 0) {
        return status;
    }
    std::shared_ptr<Consumer> consumer = std::move(t_request_consumer);
    if (consumer != nullptr && consumer->capacity() == kRequestQueueFrames) {
        started.consumer = dispatcher_.Readd(consumer, filter);
    } else {
        started.consumer = Subscribe(filter, kRequestQueueFrames);
    }
    // Subscribed first: an answer the reader thread reads meanwhile is
    // queued for us all the same.
    bool leading = gate_ != nullptr && gate_->TryLead();
    status = kTimedOut;
    int64_t start = now;
    int attempt = 0;
    for (; attempt <= resends && status == kTimedOut; ++attempt) {
        if (attempt > 0) {
            start = SteadyClockNs();  // a resend's timeout counts from its own send
        }
        status = Send(msg, started.node);
        if (status == 0 && leading) {
            status = Lead(*started.consumer, answer, start, timeout_ns, leading);
            if (status == kNotYet) {
                status = started.consumer->Take(answer, timeout_ns, hook, nullptr, start);
            }
        } else if (status == 0) {
            status = started.consumer->Take(answer, timeout_ns, hook, nullptr, start);
        }
    }
    if (leading) {
        gate_->StepDown();
    }
    Unsubscribe(started.consumer);
    if (started.tag != 0) {
        ReleaseTag(started.node, started.tag, status == kOk && attempt == 1, start, timeout_ns);
    }
    if (started.consumer.use_count() == 1) {
        t_request_consumer = std::move(started.consumer);
    }
    return status;
}

void Connection::ReleaseTag(uint8_t node, uint8_t tag, bool answered_first_try,
                            int64_t last_send_ns, int64_t timeout_ns) {
    const int64_t window_ns = std::min(std::max<int64_t>(timeout_ns, 0), kTagHoldMaxNs);
    const int64_t window_end = last_send_ns + window_ns;
    if (answered_first_try && (node & kNodeIdMask) != kBroadcastNode) {
        // No clock read on the common path; soft: the tag may be taken again
        // before the window ends when the node has no other (TagAllocator).
        tags_.ReleaseUntil(node, tag, window_end, TagAllocator::Hold::kSoft);
        return;
    }
    const int64_t late_hold_ns = std::min(std::max(timeout_ns, kTagHoldMinNs), kTagHoldMaxNs);
    tags_.ReleaseUntil(node, tag, std::max(window_end, SteadyClockNs()) + late_hold_ns);
}

ConnectionStats Connection::Stats() const {
    ConnectionStats s;
    s.received = received_.load();
    s.received_ours = received_ours_.load();
    s.sent = sent_.load();
    {
        std::shared_lock<std::shared_mutex> lock(fd_guard_);
        s.dropped_kernel = fd_ >= 0 ? KernelDrops(fd_) : dropped_kernel_at_close_.load();
    }
    s.dropped_queue = dispatcher_.dropped();
    s.dropped_backlog = dispatcher_.dropped_backlog();
    return s;
}

}  // namespace vartel
