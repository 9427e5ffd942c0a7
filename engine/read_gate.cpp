#include "engine/read_gate.h"

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

namespace vartel {

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
                  std::atomic<uint32_t>::is_always_lock_free,
              "the futex word is a plain 32-bit word");

bool ReadGate::TakeForReader() {
    uint32_t free = kFree;
    return token_.compare_exchange_strong(free, kReader);
}

void ReadGate::ReleaseReader() {
    uint32_t mine = kReader;
    (void)token_.compare_exchange_strong(mine, kFree);
}

bool ReadGate::TryLead() {
    if (sleepers_.load() != 0 || stopping_.load()) {
        return false;
    }
    uint32_t free = kFree;
    if (!token_.compare_exchange_strong(free, kLeader)) {
        return false;
    }
    // A sleeper that came between the test and the take saw no leader and
    // woke the reader, which now finds the token taken and parks: nobody
    // would read for it but us, and we do.
    leads_.fetch_add(1, std::memory_order_relaxed);
    return true;
}

void ReadGate::StepDown() {
    uint32_t mine = kLeader;
    (void)token_.compare_exchange_strong(mine, kFree);
    if (sleepers_.load() != 0 && reader_parked_.load()) {
        WakeReader();
    }
}

void ReadGate::BeforeSleep() {
    sleepers_.fetch_add(1);
    if (reader_parked_.load() && token_.load() != kLeader) {
        WakeReader();
    }
}

void ReadGate::AfterSleep() { sleepers_.fetch_sub(1); }

void ReadGate::WakeReader() {
    park_word_.fetch_add(1);
    (void)syscall(SYS_futex, reinterpret_cast<uint32_t*>(&park_word_), FUTEX_WAKE_PRIVATE, INT_MAX,
                  nullptr, nullptr, 0);
}

void ReadGate::Park(int64_t first_idle_ns, int64_t max_idle_ns) {
    int64_t idle_ns = first_idle_ns;
    for (;;) {
        const uint32_t seen = park_word_.load();
        const uint64_t leads_before = leads_.load();
        reader_parked_.store(true);
        // Looked at after announcing the park: a sleeper or a leader
        // stepping down after this sees the reader parked and wakes it.
        if (stopping_.load() || (token_.load() == kFree && sleepers_.load() != 0)) {
            reader_parked_.store(false);
            return;
        }
        timespec period;
        period.tv_sec = static_cast<time_t>(idle_ns / 1000000000);
        period.tv_nsec = static_cast<long>(idle_ns % 1000000000);
        (void)syscall(SYS_futex, reinterpret_cast<uint32_t*>(&park_word_), FUTEX_WAIT_PRIVATE, seen,
                      &period, nullptr, 0);
        reader_parked_.store(false);
        if (park_word_.load() != seen || stopping_.load()) {
            return;  // woken to read
        }
        if (token_.load() == kFree && leads_.load() == leads_before) {
            return;  // nobody led for a whole period
        }
        // Requests go on reading: look less often.
        idle_ns = std::min(idle_ns * 2, max_idle_ns);
    }
}

void ReadGate::Stop() {
    stopping_.store(true);
    WakeReader();
}

void ReadGate::Shut() {
    for (;;) {
        uint32_t free = kFree;
        if (token_.compare_exchange_strong(free, kShut) || free == kShut) {
            return;
        }
        // A leader on its way out: it saw the stop descriptor, or will
        // within one poll.
        timespec pause{0, 200000};
        nanosleep(&pause, nullptr);
    }
}

void ReadGate::ResetInChild() {
    token_.store(kShut);
    reader_parked_.store(false);
    stopping_.store(true);
    sleepers_.store(0);
}

}  // namespace vartel
