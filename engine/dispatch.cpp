/*
 * Fans received CAN frames out to bounded per-consumer queues that threads can wait on, and lends
 * out per-node tags numbered 1 to 255. Dispatcher::Deliver tests a batch against each attached
 * consumer's filter and queues matches with Offer; after releasing its own lock it calls Wake,
 * which rouses Take, TakeBatch and Peek, all sleeping through WaitLocked. Where both locks are
 * held, the dispatcher's mutex_ is taken before a consumer's, and new code must keep that order.
 * TagAllocator stands apart with its own lock and tables. Around a fork, PrepareFork comes first,
 * then ParentAfterFork or ChildAfterFork in the respective process.
 */
#include "engine/dispatch.h"

#include <linux/can.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "protocol/can_id.h"

namespace vartel {

namespace {

using vartel_id::kNodeBits;
constexpr uint8_t kBootloaderResponse = BOOTLOADER_RESPONSE;
constexpr std::size_t kPayloadInData = 0;  // payload starts at data byte 0
// Without a hook a wait still wakes now and then (a bound on every
// duration the condition variable is given).
constexpr int64_t kLongSliceNs = 1000000000;

// The steady time `timeout_ns` after `now_ns` (kForever: never).
int64_t DeadlineFrom(int64_t now_ns, int64_t timeout_ns) {
    // The sum is capped at kForever instead of overflowing: with now_ns 50 and timeout_ns kForever
    // - 10, the test below sees that more than kForever - 50 was asked for and returns kForever. A
    // negative timeout counts as 0, so the deadline is now_ns itself.
    if (timeout_ns == kForever) {
        return kForever;
    }
    // `now_ns` may be below 0 (a start long past on a machine just booted).
    if (now_ns > 0 && timeout_ns > kForever - now_ns) {
        return kForever;
    }
    return now_ns + std::max<int64_t>(timeout_ns, 0);
}

// Sleeps on `cv` until woken or the steady clock reaches `until_ns`, reading
// no clock (std::condition_variable's wait_until reads it after waking).
// libstdc++'s steady_clock is CLOCK_MONOTONIC, as SteadyClockNs.
void WaitUntilSteady(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                     int64_t until_ns) {
    // An absolute time is split into whole seconds and the rest: 2500000000 becomes 2 s and
    // 500000000 ns. The result of the wait is dropped, so the caller has to look at its condition
    // and the clock again after every return.
    timespec at;
    at.tv_sec = static_cast<time_t>(until_ns / 1000000000);
    at.tv_nsec = static_cast<long>(until_ns % 1000000000);
    (void)pthread_cond_clockwait(cv.native_handle(), lock.mutex()->native_handle(), CLOCK_MONOTONIC,
                                 &at);
}

}  // namespace

uint32_t FrameCanId(const ReceivedFrame& frame) {
    uint32_t id = 0;
    // The frame's bytes begin with the CAN id word, flags included; copying it out asks nothing of
    // the buffer's alignment.
    std::memcpy(&id, frame.bytes, sizeof id);
    return id;
}

bool IsOurFrame(const ReceivedFrame& frame) {
    // Extended, remote and error frames are ruled out here. FrameType and FrameNode do not look at
    // these flags, so their results mean something only for a frame that passes this test.
    return (FrameCanId(frame) & (CAN_EFF_FLAG | CAN_RTR_FLAG | CAN_ERR_FLAG)) == 0;
}

uint8_t FrameType(const ReceivedFrame& frame) {
    return static_cast<uint8_t>(vartel_id::TypeOf(FrameCanId(frame)));
}

uint8_t FrameNode(const ReceivedFrame& frame) {
    return static_cast<uint8_t>(vartel_id::NodeOf(FrameCanId(frame)));
}

bool FrameFilter::Matches(const ReceivedFrame& frame) const {
    // A raw filter lets through everything, foreign and error frames included, and ignores all
    // other fields.
    if (raw) {
        return true;
    }
    if (!IsOurFrame(frame) || frame.arrival_steady_ns < not_before_steady_ns) {
        return false;
    }
    const uint8_t type = FrameType(frame);
    // Bit number `type` of type_mask and bit number `node` of node_mask must both be set: a
    // type_mask of 0b1010 admits types 1 and 3 only.
    if ((type_mask >> type & 1U) == 0 || (node_mask >> FrameNode(frame) & 1U) == 0) {
        return false;
    }
    const uint8_t* data = frame.bytes + kCanFrameDataOffset + kPayloadInData;
    // For types in tag_type_mask the tag is expected right behind the command's payload, so a
    // 3-byte command has it in data[3]. A length that leaves no room for a tag byte is a mismatch,
    // which also keeps the read inside the data.
    if ((tag_type_mask >> type & 1U) != 0) {
        const vartel_cmd_type_t t = static_cast<vartel_cmd_type_t>(type);
        const std::size_t length = GetCmdLength(t);
        if (length >= kVartelPayloadBytes || data[length] != tag) {
            return false;
        }
    }
    if ((index_type_mask >> type & 1U) != 0 && data[0] != index) {
        return false;
    }
    if (bootloader_answered >= 0 && type == kBootloaderResponse) {
        // Sub-type in byte 0, status bytes from byte 1: answered first.
        const uint8_t sub = data[0];
        // Only ACK and NACK are checked against the answered value; other sub-types pass. A
        // negative bootloader_answered turns the check off.
        if ((sub == ACK || sub == NACK) && data[1] != bootloader_answered) {
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------
// Consumer

Consumer::Consumer(const FrameFilter& filter, std::size_t capacity)
    : filter_(filter), capacity_(std::max<std::size_t>(capacity, 1)), ring_(new Entry[capacity_]) {}

Consumer::~Consumer() {
    if (event_fd_ >= 0) {
        close(event_fd_);
    }
}

void Consumer::SignalLocked() {
    unwoken_ = false;
    // event_set_ remembers that the eventfd is already readable, which spares a write per signal
    // until ClearEvent drains it. If the write fails the flag stays false, so the next signal
    // tries again.
    if (event_fd_ >= 0 && !event_set_) {
        const uint64_t one = 1;
        if (write(event_fd_, &one, sizeof one) == static_cast<ssize_t>(sizeof one)) {
            event_set_ = true;
        }
    }
}

// The waiters sleep on wake_seq_ (a futex word) rather than a condition
// variable: glibc's condition variable re-takes the mutex as contended after
// a wake-up, so the woken thread's unlock costs a system call more. A
// sleeper counts itself and reads the word under mutex_; a notifier, after
// releasing mutex_ (so after any change it made there), bumps the word and
// wakes only if someone sleeps: a change either is seen before sleeping or
// changes the word the futex waits on.
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
                  std::atomic<uint32_t>::is_always_lock_free,
              "the futex word is a plain 32-bit word");

void Consumer::SleepUntil(std::unique_lock<std::mutex>& lock, int64_t until_ns) {
    // Counting comes before reading the word, and NotifyWaiters bumps the word before reading the
    // count. If a notifier runs once `seen` is read, the futex call finds a different value and
    // returns at once instead of sleeping through the wake-up.
    sleepers_.fetch_add(1);
    const uint32_t seen = wake_seq_.load();
    lock.unlock();
    if (gate_ != nullptr) {
        gate_->BeforeSleep();  // someone must read for us
    }
    // A negative time would give a negative tv_nsec, which the kernel refuses. Time 0 has already
    // passed, so the call returns immediately and WaitLocked checks the clock.
    const int64_t at_ns = std::max<int64_t>(until_ns, 0);
    timespec at;
    at.tv_sec = static_cast<time_t>(at_ns / 1000000000);
    at.tv_nsec = static_cast<long>(at_ns % 1000000000);
    // Absolute, on CLOCK_MONOTONIC (no FUTEX_CLOCK_REALTIME): SteadyClockNs.
    (void)syscall(SYS_futex, reinterpret_cast<uint32_t*>(&wake_seq_), FUTEX_WAIT_BITSET_PRIVATE,
                  seen, &at, nullptr, FUTEX_BITSET_MATCH_ANY);
    if (gate_ != nullptr) {
        gate_->AfterSleep();
    }
    sleepers_.fetch_sub(1);
    lock.lock();
}

void Consumer::NotifyWaiters() {
    wake_seq_.fetch_add(1);
    if (sleepers_.load() != 0) {
        (void)syscall(SYS_futex, reinterpret_cast<uint32_t*>(&wake_seq_), FUTEX_WAKE_PRIVATE,
                      INT32_MAX, nullptr, nullptr, 0);
    }
}

bool Consumer::EventDueLocked() const {
    return size_ > 0 || closed_ || (error_ != 0 && error_sticky_);
}

bool Consumer::Offer(const ReceivedFrame& frame, bool wake) {
    bool notify = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_) {
            return false;
        }
        // A full queue keeps its old frames and refuses the new one. The closed test comes first,
        // so a closed consumer's drop count no longer changes, which Dispatcher::Remove and
        // CloseAll rely on.
        if (size_ == capacity_) {
            ++dropped_;
            return false;
        }
        // The slot behind the newest frame, wrapping round: with capacity 4, head_ 3 and size_ 2
        // the frame goes into slot 5 % 4 = 1.
        Entry& e = ring_[(head_ + size_) % capacity_];
        e.frame = frame;
        // Numbers start at 1 and grow along the queue, even with gaps left by removals.
        // FirstAfterLocked's search depends on that order, and 0 can stand for "before every
        // frame".
        e.seq = next_seq_++;
        ++size_;
        ++taken_;
        unwoken_ = true;
        if (wake) {
            SignalLocked();
            notify = true;
        }
    }
    if (notify) {
        NotifyWaiters();
    }
    return true;
}

void Consumer::Wake() {
    bool notify = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Frames already announced by an earlier signal have cleared unwoken_, so a repeated Wake
        // costs no system call.
        if (unwoken_) {
            SignalLocked();
            notify = true;
        }
    }
    if (notify) {
        NotifyWaiters();
    }
}

void Consumer::Rearm(const FrameFilter& filter) {
    std::lock_guard<std::mutex> lock(mutex_);
    filter_ = filter;
    // Old entries stay in the ring but are out of reach once size_ is 0. Capacity is not changed,
    // and backlog_ goes back to false, so later drops count as ordinary ones.
    head_ = 0;
    size_ = 0;
    next_seq_ = 1;
    taken_ = 0;
    dropped_ = 0;
    error_ = 0;
    error_sticky_ = false;
    error_generation_ = 0;
    closed_ = false;
    if (event_fd_ >= 0) {
        close(event_fd_);
        event_fd_ = -1;
    }
    event_set_ = false;
    unwoken_ = false;
    backlog_ = false;
    offered_in_batch_ = false;
}

template <typename Ready>
bool Consumer::WaitLocked(std::unique_lock<std::mutex>& lock, int64_t start_ns, int64_t timeout_ns,
                          const WaitHook& hook, int& status, Ready&& ready) {
    // Remembers which failures came before this wait. If the count is 2 at the start and Fail
    // raises it to 3, this wait ends with the error; a wait begun afterwards copies 3 and ignores
    // that failure unless it is sticky.
    const uint64_t generation = error_generation_;
    const int64_t slice = hook ? kWaitSliceNs : kLongSliceNs;
    // The clock is read only once the wait has to sleep, and after a
    // wake-up that found nothing.
    bool timed = false;
    bool woken = false;
    int64_t now = 0;
    int64_t deadline = 0;
    int64_t slice_end = 0;
    for (;;) {
        // Closing and failure are tested before ready(), so once either applies a wait returns the
        // status even if matching frames are still queued.
        if (closed_) {
            status = kClosed;
            return false;
        }
        // A sticky failure ends every wait; any other only the waits that
        // were under way when it was reported.
        if (error_ != 0 && (error_sticky_ || error_generation_ != generation)) {
            status = -error_;
            return false;
        }
        if (ready()) {
            return true;
        }
        if (timeout_ns <= 0) {
            status = kTimedOut;  // a look at what is queued: no clock needed
            return false;
        }
        if (!timed) {
            now = start_ns == kClockNow ? SteadyClockNs() : start_ns;
            deadline = DeadlineFrom(now, timeout_ns);
            // Sleeps are cut into slices ending no later than the deadline. With a 5 s timeout and
            // no hook the thread wakes at about 1 s, finds nothing, and starts the next slice.
            slice_end = std::min(deadline, now + slice);
            timed = true;
        } else if (woken) {
            now = SteadyClockNs();
        }
        woken = false;
        // This test follows ready(), so a frame that arrives just as time runs out is still
        // returned rather than reported as a timeout.
        if (now >= deadline) {
            status = kTimedOut;
            return false;
        }
        if (now >= slice_end) {
            slice_end = std::min(deadline, now + slice);
            if (hook) {
                // The hook runs without mutex_, so producers can go on and the queue may change
                // under it. Indexes found earlier are worthless afterwards, which is why the loop
                // starts over at the top.
                lock.unlock();
                const bool stop = hook();
                lock.lock();
                if (stop) {
                    status = kInterrupted;
                    return false;
                }
                continue;  // what came meanwhile, before sleeping again
            }
        }
        SleepUntil(lock, slice_end);
        woken = true;
    }
}

std::size_t Consumer::FirstAfterLocked(uint64_t seq) {
    if (size_ == 0 || At(0).seq > seq) {
        return 0;
    }
    // Binary search keeping At(lo).seq <= seq, with everything from hi on above it; the early
    // return above establishes the first half. For queued numbers 3, 5, 8, 9 and seq 5, hi drops
    // to 2, lo rises to 1, and the result is 2, the entry numbered 8.
    std::size_t lo = 0;  // At(lo).seq <= seq
    std::size_t hi = size_;
    while (hi - lo > 1) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (At(mid).seq > seq) {
            hi = mid;
        } else {
            lo = mid;
        }
    }
    return hi;
}

int Consumer::Take(ReceivedFrame& out, int64_t timeout_ns, const WaitHook& hook,
                   const FrameFilter* accept, int64_t start_ns) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Frames already looked at stay looked at: by sequence number, which
    // holds however other takers removed frames meanwhile.
    uint64_t scanned_seq = 0;
    std::size_t found = 0;
    int status = kOk;
    const bool ok = WaitLocked(lock, start_ns, timeout_ns, hook, status, [&] {
        // Called again after it said yes: a match is not passed over.
        for (std::size_t i = FirstAfterLocked(scanned_seq); i < size_; ++i) {
            const Entry& e = At(i);
            if (accept == nullptr || accept->Matches(e.frame)) {
                found = i;
                return true;
            }
            // Records this frame as rejected, so the next wake-up tests only newer arrivals
            // instead of the whole queue again.
            scanned_seq = e.seq;
        }
        return false;
    });
    if (!ok) {
        return status;
    }
    // mutex_ has been held since the predicate set `found`, so the index still names the matching
    // frame.
    out = At(found).frame;
    EraseLocked(found);
    return kOk;
}

int Consumer::TakeBatch(std::vector<ReceivedFrame>& out, std::size_t max_frames, int64_t timeout_ns,
                        const WaitHook& hook) {
    std::unique_lock<std::mutex> lock(mutex_);
    int status = kOk;
    if (!WaitLocked(lock, kClockNow, timeout_ns, hook, status, [&] { return size_ > 0; })) {
        return status;
    }
    // A max_frames of 0 is treated as 1. The wait guarantees a non-empty queue, so n is at least 1
    // on success.
    const std::size_t n = std::min(size_, std::max<std::size_t>(max_frames, 1));
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(ring_[head_].frame);
        head_ = (head_ + 1) % capacity_;
    }
    size_ -= n;
    return kOk;
}

int Consumer::Peek(std::vector<std::pair<uint64_t, ReceivedFrame>>& out, uint64_t after_seq,
                   std::size_t max_frames, int64_t timeout_ns, const WaitHook& hook,
                   const FrameFilter* accept) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Starting from after_seq lets a caller page through the queue by passing the last number it
    // received; 0 starts at the oldest frame.
    uint64_t scanned_seq = after_seq;
    std::size_t first = 0;
    int status = kOk;
    const bool ok = WaitLocked(lock, kClockNow, timeout_ns, hook, status, [&] {
        for (std::size_t i = FirstAfterLocked(scanned_seq); i < size_; ++i) {
            const Entry& e = At(i);
            if (accept == nullptr || accept->Matches(e.frame)) {
                first = i;
                return true;
            }
            scanned_seq = e.seq;
        }
        return false;
    });
    if (!ok) {
        return status;
    }
    const std::size_t limit = std::max<std::size_t>(max_frames, 1);
    // Frames between matches are filtered again here, because the wait stopped at the first one.
    // The limit is compared with out.size(), so entries the caller left in `out` count towards it.
    for (std::size_t i = first; i < size_ && out.size() < limit; ++i) {
        const Entry& e = At(i);
        if (accept == nullptr || accept->Matches(e.frame)) {
            out.emplace_back(e.seq, e.frame);
        }
    }
    return kOk;
}

bool Consumer::Remove(uint64_t seq) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Looks for the first number above seq - 1, which is seq itself if still queued, or a later
    // one if it was taken. For seq 0 the subtraction wraps round, and the test below rejects it.
    const std::size_t i = FirstAfterLocked(seq - 1);
    if (seq == 0 || i >= size_ || At(i).seq != seq) {
        return false;
    }
    EraseLocked(i);
    return true;
}

void Consumer::EraseLocked(std::size_t i) {
    // Close the gap from whichever end is nearer.
    if (i < size_ / 2) {
        // Moves the older frames one place towards the gap and then advances head_. With 5 frames
        // and i = 1, only At(0) is copied, where closing from the tail would copy three. Both ways
        // keep the order of the rest.
        for (std::size_t k = i; k > 0; --k) {
            At(k) = At(k - 1);
        }
        head_ = (head_ + 1) % capacity_;
    } else {
        for (std::size_t k = i; k + 1 < size_; ++k) {
            At(k) = At(k + 1);
        }
    }
    --size_;
}

void Consumer::Fail(int err, bool sticky) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (error_sticky_) {
            return;  // the first failure for good is the one every wait reports
        }
        // A passing failure stays in error_ but only matters to waits that began before the count
        // went up. A later failure may overwrite it, while a sticky one is kept.
        error_ = err;
        error_sticky_ = sticky;
        ++error_generation_;
        if (sticky) {
            SignalLocked();
        }
    }
    NotifyWaiters();
}

void Consumer::Close() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
        SignalLocked();
    }
    NotifyWaiters();
}

bool Consumer::closed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_;
}

std::size_t Consumer::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return size_;
}

uint64_t Consumer::taken() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return taken_;
}

uint64_t Consumer::dropped() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return dropped_;
}

int Consumer::EventFd() {
    int fd = -1;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (event_fd_ >= 0) {
            return event_fd_;
        }
        event_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (event_fd_ < 0) {
            return -errno;
        }
        event_set_ = false;
        fd = event_fd_;
        // Frames, closing or a sticky failure may predate the descriptor, so a new one is made
        // readable at once when any of them holds.
        if (!EventDueLocked()) {
            return fd;
        }
        SignalLocked();
    }
    // Needed although only the eventfd seems concerned: SignalLocked cleared unwoken_, so a
    // pending Wake for frames offered quietly would now do nothing, and sleeping threads would
    // miss them.
    NotifyWaiters();
    return fd;
}

void Consumer::ClearEvent() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (event_fd_ < 0) {
            return;
        }
        // One read resets the eventfd's counter to zero. The descriptor is non-blocking, so
        // reading it when nothing is set returns at once instead of hanging under the lock.
        uint64_t count = 0;
        (void)!read(event_fd_, &count, sizeof count);
        event_set_ = false;
        if (!EventDueLocked()) {
            return;
        }
        SignalLocked();
    }
    NotifyWaiters();
}

void Consumer::AbandonInChild() {
    // The lock was taken by the forking thread before fork (PrepareFork),
    // and the waiters it may have had are threads of the parent.
    new (&mutex_) std::mutex();
    sleepers_.store(0);
    closed_ = true;
    if (event_fd_ >= 0) {
        close(event_fd_);  // the child's copy; the parent's stays as it was
        event_fd_ = -1;
    }
    event_set_ = false;
    unwoken_ = false;
}

// ---------------------------------------------------------------------------
// Dispatcher

std::shared_ptr<Consumer> Dispatcher::Add(const FrameFilter& filter, std::size_t capacity,
                                          bool backlog) {
    auto consumer = std::make_shared<Consumer>(filter, capacity);
    // Must be set before Attach shares the consumer, since it decides which of the two drop totals
    // its losses go to.
    consumer->backlog_ = backlog;
    Attach(consumer);
    return consumer;
}

std::shared_ptr<Consumer> Dispatcher::Readd(std::shared_ptr<Consumer> consumer,
                                            const FrameFilter& filter) {
    consumer->Rearm(filter);
    Attach(consumer);
    return consumer;
}

void Dispatcher::Attach(const std::shared_ptr<Consumer>& consumer) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A consumer attached after closing is closed too and never listed; the caller still gets it,
    // and its waits end with kClosed.
    if (closed_) {
        consumer->Close();
        return;
    }
    // Read under mutex_, which Fail also holds: either Fail finds this consumer in the list, or
    // the stored error is found here. Without that a new consumer could wait on a bus that has
    // failed for good.
    const int sticky = sticky_error_.load();
    if (sticky != 0) {
        consumer->Fail(sticky, true);
    }
    consumer->gate_ = gate_;
    consumers_.push_back(consumer);
}

void Dispatcher::CountDropsLocked(const Consumer& c) {
    (c.backlog_ ? dropped_backlog_by_removed_ : dropped_by_removed_) += c.dropped();
}

void Dispatcher::Remove(const std::shared_ptr<Consumer>& consumer) {
    // Closing first freezes the drop count, so the number added to the totals below is final. A
    // consumer that is no longer listed is closed again harmlessly but not counted twice.
    consumer->Close();
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = std::find(consumers_.begin(), consumers_.end(), consumer);
    if (it != consumers_.end()) {
        CountDropsLocked(*consumer);
        consumers_.erase(it);
    }
}

std::size_t Dispatcher::Deliver(const ReceivedFrame* frames, std::size_t n) {
    // The consumers to wake once the dispatcher's lock is released (held,
    // so that a Remove meanwhile does not free one); reused per thread.
    thread_local std::vector<std::shared_ptr<Consumer>> to_wake;
    std::size_t ours = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (std::size_t i = 0; i < n; ++i) {
            const ReceivedFrame& frame = frames[i];
            if (IsOurFrame(frame)) {
                ++ours;
            }
            for (const auto& c : consumers_) {
                // The filter is read without the consumer's lock, which works because only Rearm
                // changes it, on a consumer that no dispatcher lists. Frames are queued silently;
                // waking waits until the batch is done.
                if (c->filter().Matches(frame) && c->Offer(frame, false)) {
                    c->offered_in_batch_ = true;
                }
            }
        }
        for (const auto& c : consumers_) {
            if (c->offered_in_batch_) {
                c->offered_in_batch_ = false;
                // Copies the pointer only for consumers that really queued something. One that
                // took 3 frames of a batch is woken once, and one whose queue was full for all of
                // them not at all.
                to_wake.push_back(c);
            }
        }
    }
    // One wake-up per consumer and batch, whatever its queue held before.
    for (const auto& c : to_wake) {
        c->Wake();
    }
    // Drops the references now; the vector outlives the call in this thread and would otherwise
    // keep removed consumers alive until the next batch.
    to_wake.clear();
    return ours;
}

void Dispatcher::DeliverOne(const ReceivedFrame& frame) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& c : consumers_) {
        if (c->filter().Matches(frame)) {
            c->Offer(frame);
        }
    }
}

void Dispatcher::Fail(int err, bool sticky) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (sticky) {
        // The first permanent error wins here as it does in each consumer. A passing failure is
        // not stored, so consumers attached later never hear of it.
        if (sticky_error_ != 0) {
            return;
        }
        sticky_error_.store(err, std::memory_order_release);
    }
    for (const auto& c : consumers_) {
        c->Fail(err, sticky);
    }
}

int Dispatcher::sticky_error() const {
    // Read on every send: without the lock the reader delivers under.
    return sticky_error_.load(std::memory_order_acquire);
}

void Dispatcher::CloseAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    for (const auto& c : consumers_) {
        c->Close();
        CountDropsLocked(*c);
    }
    // Consumers live on only as long as their users hold them.
    consumers_.clear();
}

uint64_t Dispatcher::dropped() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Adding up removed and live consumers under one lock keeps a consumer that is just being
    // removed from being missed or counted in both.
    uint64_t total = dropped_by_removed_;
    for (const auto& c : consumers_) {
        total += c->backlog_ ? 0 : c->dropped();
    }
    return total;
}

uint64_t Dispatcher::dropped_backlog() const {
    std::lock_guard<std::mutex> lock(mutex_);
    uint64_t total = dropped_backlog_by_removed_;
    for (const auto& c : consumers_) {
        total += c->backlog_ ? c->dropped() : 0;
    }
    return total;
}

void Dispatcher::PrepareFork() {
    // Holding every lock across the fork means no other thread is halfway through a change when
    // the child's memory is copied. The list cannot change before ParentAfterFork unlocks the same
    // consumers.
    mutex_.lock();
    for (const auto& c : consumers_) {
        c->mutex_.lock();
    }
}

void Dispatcher::ParentAfterFork() {
    for (const auto& c : consumers_) {
        c->mutex_.unlock();
    }
    mutex_.unlock();
}

void Dispatcher::ChildAfterFork() {
    // The count is read from the field because dropped() would lock a mutex that PrepareFork
    // already holds, and the child would hang.
    for (const auto& c : consumers_) {
        (c->backlog_ ? dropped_backlog_by_removed_ : dropped_by_removed_) += c->dropped_;
        c->AbandonInChild();
    }
    closed_ = true;
    consumers_.clear();
    new (&mutex_) std::mutex();
}

// ---------------------------------------------------------------------------
// TagAllocator

int64_t TagAllocator::FreeFromLocked(std::size_t node, uint8_t tag, int64_t now_ns,
                                     uint64_t* soft) const {
    // Tag 130 lives in word 2, bit 2. Busy bits are not cleared when a hold runs out, so a set bit
    // means "held" only while until_ lies in the future.
    const std::size_t word = tag / 64;
    const uint64_t bit = 1ULL << (tag % 64);
    uint64_t latest_soft = 0;  // kNotSoft once a row holds it hard or in flight
    const auto row = [&](std::size_t n) -> int64_t {
        if ((busy_[n][word] & bit) == 0) {
            return 0;
        }
        const int64_t until = until_[n][tag];
        if (until <= now_ns) {
            return 0;
        }
        if ((soft_[n][word] & bit) == 0) {
            latest_soft = kNotSoft;
        } else if (latest_soft != kNotSoft) {
            latest_soft = std::max(latest_soft, soft_order_[n][tag]);
        }
        return until;
    };
    // For a broadcast the tag must be free in every row, so the latest end counts: with node 1
    // held until 500, node 2 until 800 and now 600, the result is 800. `soft` gets a number only
    // if all rows still holding the tag hold it softly.
    int64_t latest = 0;
    if (node != kBroadcast) {
        latest = row(node);
    } else {
        for (std::size_t n = 0; n < kNodes; ++n) {
            latest = std::max(latest, row(n));
        }
    }
    if (soft != nullptr) {
        *soft = latest == 0 ? kNotSoft : latest_soft;
    }
    return latest;
}

int64_t TagAllocator::EarliestFreeLocked(std::size_t node, int64_t now_ns) const {
    int64_t earliest = kInFlight;
    for (unsigned t = 1; t <= 255; ++t) {
        uint64_t soft = kNotSoft;
        const int64_t from = FreeFromLocked(node, static_cast<uint8_t>(t), now_ns, &soft);
        // A softly held tag can be reused right away, so it counts as available now, like a free
        // one. If every tag is in flight the result stays kInFlight, as no end is known.
        if (soft != kNotSoft) {
            return 0;
        }
        earliest = std::min(earliest, from);
    }
    return earliest;
}

void TagAllocator::MarkLocked(std::size_t node, uint8_t tag, int64_t until_ns, bool soft) {
    const std::size_t word = tag / 64;
    const uint64_t bit = 1ULL << (tag % 64);
    // A broadcast writes the tag into every node's row, so no single-node request can use it at
    // the same time, and releasing it clears or holds all rows together.
    const std::size_t first = node == kBroadcast ? 0 : node;
    const std::size_t last = node == kBroadcast ? kNodes - 1 : node;
    soft = soft && until_ns != 0;
    // The counter grows with each soft hold, so a smaller number means an older one; TakeLocked
    // picks the smallest.
    const uint64_t order = soft ? ++soft_count_ : 0;
    for (std::size_t n = first; n <= last; ++n) {
        until_[n][tag] = until_ns;
        if (until_ns == 0) {
            busy_[n][word] &= ~bit;
        } else {
            busy_[n][word] |= bit;
        }
        if (soft) {
            soft_[n][word] |= bit;
            soft_order_[n][tag] = order;
        } else {
            soft_[n][word] &= ~bit;
        }
    }
}

uint8_t TagAllocator::TakeLocked(std::size_t node, int64_t now_ns) {
    uint8_t oldest = 0;
    uint64_t oldest_order = kNotSoft;
    for (int step = 0; step < 255; ++step) {
        // Searching resumes behind the last tag given out, so a freshly released one is reused as
        // late as possible. The step maps 254 to 255 and 255 to 1, never yielding 0, which means
        // "no tag".
        next_[node] = static_cast<uint8_t>(next_[node] % 255 + 1);  // 1..255
        const uint8_t tag = next_[node];
        uint64_t soft = kNotSoft;
        if (FreeFromLocked(node, tag, now_ns, &soft) == 0) {
            MarkLocked(node, tag, kInFlight);
            return tag;
        }
        if (soft < oldest_order) {
            oldest = tag;
            oldest_order = soft;
        }
    }
    if (oldest != 0) {
        // No tag free: the oldest answered request's (see the class).
        next_[node] = oldest;
        MarkLocked(node, oldest, kInFlight);
        soft_reuses_.fetch_add(1, std::memory_order_relaxed);
    }
    return oldest;
}

uint8_t TagAllocator::Acquire(uint8_t node, int64_t timeout_ns, int64_t* now_ns) {
    // The caller may pass a time it already read to spare a clock read; after success it holds the
    // last time used. A return of 0 means no tag was free before the timeout.
    int64_t now = now_ns == nullptr ? SteadyClockNs() : *now_ns;
    uint8_t tag = 0;
    (void)Acquire(node, timeout_ns, now, nullptr, tag);
    if (now_ns != nullptr) {
        *now_ns = now;
    }
    return tag;
}

int TagAllocator::Acquire(uint8_t node, int64_t timeout_ns, int64_t& now_ns, const WaitHook& hook,
                          uint8_t& tag) {
    const std::size_t n = node & kNodeBits;
    int64_t now = now_ns;
    const int64_t deadline = DeadlineFrom(now, timeout_ns);
    int64_t slice_end = std::min(deadline, now + kWaitSliceNs);
    std::unique_lock<std::mutex> lock(mutex_);
    for (bool first = true;; first = false) {
        // Trying comes before the deadline test, so a timeout of 0 still gets one attempt, and a
        // tag freed at the last moment is still taken. On failure now_ns is left alone and tag is
        // 0.
        tag = TakeLocked(n, now);
        if (tag != 0) {
            now_ns = now;
            return kOk;
        }
        if (first) {
            waits_.fetch_add(1, std::memory_order_relaxed);
        }
        if (now >= deadline) {
            return -EAGAIN;
        }
        if (now >= slice_end) {
            if (hook) {
                // A release while the lock is down finds nobody asleep to notify.
                // EarliestFreeLocked then returns 0 below, so the sleep ends at once and the new
                // tag is found.
                lock.unlock();
                const bool stop = hook();
                lock.lock();
                if (stop) {
                    return kInterrupted;
                }
            }
            slice_end = std::min(deadline, now + kWaitSliceNs);
        }
        // A hold ends with time, unannounced; a release wakes us.
        WaitUntilSteady(freed_, lock, std::min(slice_end, EarliestFreeLocked(n, now)));
        now = SteadyClockNs();
    }
}

void TagAllocator::Release(uint8_t node, uint8_t tag, int64_t hold_ns) {
    // Without a hold the tag is free immediately and no clock is read; with one it stays blocked
    // for that long after this call.
    ReleaseUntil(node, tag, hold_ns > 0 ? SteadyClockNs() + hold_ns : 0);
}

void TagAllocator::ReleaseUntil(uint8_t node, uint8_t tag, int64_t until_ns, Hold hold) {
    // All waiters are notified because nodes share one condition variable: waking a single thread
    // might pick one whose node gained nothing.
    const std::size_t n = node & kNodeBits;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // 0 would read as free; a time before the clock's start is free too.
        // A broadcast's hold is always hard: every node may still answer.
        MarkLocked(n, tag, std::max<int64_t>(until_ns, 0), hold == Hold::kSoft && n != kBroadcast);
    }
    // Waiters recompute when their next hold ends.
    freed_.notify_all();
}

std::size_t TagAllocator::in_flight(uint8_t node) const {
    const int64_t now = SteadyClockNs();
    const std::size_t n = node & kNodeBits;
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t count = 0;
    for (unsigned t = 1; t <= 255; ++t) {
        const uint64_t bit = 1ULL << (t % 64);
        // Tags held after release count until their hold ends, and a broadcast's tag counts for
        // every node. The time test skips expired holds whose bits remain set.
        if ((busy_[n][t / 64] & bit) != 0 && until_[n][t] > now) {
            ++count;
        }
    }
    return count;
}

int64_t TagAllocator::free_in_ns(uint8_t node, int64_t now_ns) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const int64_t at = EarliestFreeLocked(node & kNodeBits, now_ns);
    if (at == kInFlight) {
        return kForever;
    }
    // A non-zero end is later than now_ns, because FreeFromLocked reports expired holds as 0, so
    // the difference is positive.
    return at == 0 ? 0 : at - now_ns;
}

void TagAllocator::ResetInChild() {
    // Threads that held the lock or slept here exist only in the parent, so both objects are built
    // anew. The tag tables keep what they held at the fork.
    new (&mutex_) std::mutex();
    new (&freed_) std::condition_variable();
}

}  // namespace vartel
