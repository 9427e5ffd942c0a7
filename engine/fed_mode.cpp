// Connection's fed mode (engine/connection.h, OpenFed): no socket and no
// reader thread; frames come in through Feed from the caller's own reader
// and go out through the caller's FrameWriter, which Close waits for.
#include <linux/can.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "engine/connection.h"
#include "protocol/can_id.h"

namespace vartel {

namespace {

// The fed connection whose writer this thread is running, and how many of
// its writes are nested here (a writer that sends again); Close from inside
// a writer does not wait for those.
thread_local const Connection* t_writing = nullptr;
thread_local int t_writing_depth = 0;

}  // namespace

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
    Register(this);
    return 0;
}

int Connection::Feed(uint32_t can_id, uint8_t flags, const uint8_t* data, std::size_t length,
                     int64_t arrival_system_ns) {
    if (!fed_) {
        return -ENOTSUP;
    }
    const bool fd = (flags & vartel_id::kFdFdf) != 0;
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
    CountAndDeliver(&frame, 1);
    return 0;
}

int Connection::FeedFrames(ReceivedFrame* frames, std::size_t n) {
    if (!fed_) {
        return -ENOTSUP;
    }
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t longest = frames[i].read_bytes >= sizeof(canfd_frame)
                                        ? std::size_t{CANFD_MAX_DLEN}
                                        : std::size_t{CAN_MAX_DLEN};
        if (frames[i].bytes[kCanFrameLengthOffset] > longest) {
            return -EINVAL;
        }
    }
    if (state_.load() != State::kOpen) {
        return kClosed;
    }
    const int64_t steady_ns = SteadyClockNs();
    for (std::size_t i = 0; i < n; ++i) {
        frames[i].arrival_steady_ns = steady_ns;
    }
    CountAndDeliver(frames, n);
    return 0;
}

void Connection::ReportFailure(int err, bool sticky) {
    if (fed_ && err > 0) {
        dispatcher_.Fail(err, sticky);
    }
}

FrameWriter Connection::TakeWriter() {
    if (state_.load() != State::kClosed || t_writing == this) {
        return nullptr;  // open, or called from inside the writer: it stays
    }
    std::lock_guard<std::mutex> lock(writer_mutex_);
    return std::move(writer_);
}

void Connection::CloseFed() {
    dispatcher_.CloseAll();
    // No write starts from here on (state_ is kClosed); the last one
    // under way returns.
    std::unique_lock<std::mutex> lock(writer_mutex_);
    const int own = t_writing == this ? t_writing_depth : 0;
    writers_idle_.wait(lock, [this, own] { return writers_busy_ <= own; });
    lock.unlock();
    Unregister(this);
}

int Connection::WriteFed(const void* frame, std::size_t bytes) {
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

}  // namespace vartel
