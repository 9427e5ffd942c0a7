/*
 * Hands out request tags per node, 1 to 255 with 0 meaning none, and keeps a released tag back
 * until a steady-clock time. Acquire loops over TakeLocked and sleeps until a hold ends, a release
 * wakes it or a wait slice is over; ReleaseUntil records the new end and wakes the waiters. Both
 * work on per-node tables guarded by mutex_, which the Locked functions expect to be held. A
 * broadcast needs its tag in every node's row, so it is checked and marked across all of them.
 */
#include "engine/tags.h"

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include "bus/received_frame.h"
#include "protocol/can_id.h"

namespace vartel {

namespace {

using vartel_id::kNodeBits;

// Sleeps on `cv` until woken or the steady clock reaches `until_ns`, reading
// no clock (std::condition_variable's wait_until reads it after waking).
// libstdc++'s steady_clock is CLOCK_MONOTONIC, as SteadyClockNs.
void WaitUntilSteady(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                     int64_t until_ns) {
    // The wait takes an absolute time, split into whole seconds and the rest: 2500000000 becomes 2
    // s and 500000000 ns. A time already past, such as 0, ends it at once.
    timespec at;
    at.tv_sec = static_cast<time_t>(until_ns / 1000000000);
    at.tv_nsec = static_cast<long>(until_ns % 1000000000);
    (void)pthread_cond_clockwait(cv.native_handle(), lock.mutex()->native_handle(), CLOCK_MONOTONIC,
                                 &at);
}

}  // namespace

// Returns 0 for a free tag, else when its last hold ends. For a broadcast with one row held softly
// until 800 as order 9 and another until 900 as order 5, that is 900, with `soft` set to 9; a
// single hard row would make it kNotSoft.
int64_t TagAllocator::FreeFromLocked(std::size_t node, uint8_t tag, int64_t now_ns,
                                     uint64_t* soft) const {
    const std::size_t word = tag / 64;
    const uint64_t bit = 1ULL << (tag % 64);
    uint64_t latest_soft = 0;  // kNotSoft once a row holds it hard or in flight
    const auto row = [&](std::size_t n) -> int64_t {
        if ((busy_[n][word] & bit) == 0) {
            return 0;
        }
        const int64_t until = until_[n][tag];
        // An expired hold keeps its busy bit; the time alone frees the tag, so nothing has to
        // sweep the tables.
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
        // A soft hold can be taken over at once, so there is no end to wait for.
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
    const std::size_t first = node == kBroadcast ? 0 : node;
    const std::size_t last = node == kBroadcast ? kNodes - 1 : node;
    // A tag freed outright has no hold left to take over. A soft one gets the next order number,
    // the same in each row it covers.
    soft = soft && until_ns != 0;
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

// Searches from the tag after the last one handed out, so a freed tag rests while the others go
// round; 255 % 255 + 1 wraps to 1, skipping 0. If a full turn finds none free, the lowest soft
// order wins, and 0 is returned when every tag is held hard or in flight.
uint8_t TagAllocator::TakeLocked(std::size_t node, int64_t now_ns) {
    uint8_t oldest = 0;
    uint64_t oldest_order = kNotSoft;
    for (int step = 0; step < 255; ++step) {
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
        // Tried before the deadline is tested, so a timeout of zero can still get a tag.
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
                // The hook runs unlocked, so a release may come and notify while nobody here is
                // waiting. EarliestFreeLocked, called after relocking, still sees it: a freed tag
                // gives 0 and the wait ends at once.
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
    ReleaseUntil(node, tag, hold_ns > 0 ? SteadyClockNs() + hold_ns : 0);
}

void TagAllocator::ReleaseUntil(uint8_t node, uint8_t tag, int64_t until_ns, Hold hold) {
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
        // Tags on hold after their request count too; the time test leaves out expired holds,
        // whose busy bit is still set.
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
    return at == 0 ? 0 : at - now_ns;
}

// Another thread may have held the mutex at the fork and does not exist in the child to unlock it,
// so both objects are built anew in place, without destroying the old ones. The tag tables stay as
// they were.
void TagAllocator::ResetInChild() {
    new (&mutex_) std::mutex();
    new (&freed_) std::condition_variable();
}

}  // namespace vartel
