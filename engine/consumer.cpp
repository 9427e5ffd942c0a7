#include "engine/consumer.h"

#include <linux/futex.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>

namespace vartel {

namespace {

// Without a hook a wait still wakes now and then (a bound on every
// duration the condition variable is given).
constexpr int64_t kLongSliceNs = 1000000000;

}  // namespace

Consumer::Consumer(const FrameFilter& filter, std::size_t capacity)
    : filter_(filter), capacity_(std::max<std::size_t>(capacity, 1)), ring_(new Entry[capacity_]) {}

Consumer::~Consumer() {
    if (event_fd_ >= 0) {
        close(event_fd_);
    }
}

void Consumer::SignalLocked() {
    unwoken_ = false;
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
    sleepers_.fetch_add(1);
    const uint32_t seen = wake_seq_.load();
    lock.unlock();
    if (gate_ != nullptr) {
        gate_->BeforeSleep();  // someone must read for us
    }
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
        if (size_ == capacity_) {
            ++dropped_;
            return false;
        }
        Entry& e = ring_[(head_ + size_) % capacity_];
        e.frame = frame;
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
    answer_ = false;
    gaps_ = Gaps();
    offered_in_batch_ = false;
}

template <typename Ready>
bool Consumer::WaitLocked(std::unique_lock<std::mutex>& lock, int64_t start_ns, int64_t timeout_ns,
                          const WaitHook& hook, int& status, Ready&& ready) {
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
            slice_end = std::min(deadline, now + slice);
            timed = true;
        } else if (woken) {
            now = SteadyClockNs();
        }
        woken = false;
        if (now >= deadline) {
            status = kTimedOut;
            return false;
        }
        if (now >= slice_end) {
            slice_end = std::min(deadline, now + slice);
            if (hook) {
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
            scanned_seq = e.seq;
        }
        return false;
    });
    if (!ok) {
        return status;
    }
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

void Consumer::NoteGap(int64_t start_system_ns, int64_t end_system_ns, int64_t length_ns) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++gaps_.count;
    gaps_.total_ns += static_cast<uint64_t>(std::max<int64_t>(length_ns, 0));
    gaps_.last_start_system_ns = start_system_ns;
    gaps_.last_end_system_ns = end_system_ns;
}

Consumer::Gaps Consumer::gaps() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return gaps_;
}

void Consumer::Fail(int err, bool sticky) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (error_sticky_) {
            return;  // the first failure for good is the one every wait reports
        }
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
        if (!EventDueLocked()) {
            return fd;
        }
        SignalLocked();
    }
    NotifyWaiters();
    return fd;
}

void Consumer::ClearEvent() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (event_fd_ < 0) {
            return;
        }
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

}  // namespace vartel
