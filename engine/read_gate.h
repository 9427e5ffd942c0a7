// ReadGate: who reads a connection's socket now, its reader thread or a
// requesting thread.
//
// One token, taken for every read and the delivery of what it read, keeps
// batches in the order they were read. The reader thread takes it around
// each batch. A thread that sends a request and is the only thread asleep
// in any of the connection's waits may take it for the whole request (it
// "leads"): it reads the socket itself and delivers every frame to every
// consumer as the reader thread would, so its answer reaches it without a
// hand-over between threads. Meanwhile the reader thread parks: it sleeps on
// a word of its own, not on the socket, so frames do not wake it.
//
// The reader thread resumes reading when a thread goes to sleep in a wait
// while nobody leads, when a leader steps down with sleepers waiting, when
// the connection stops, and otherwise once no thread has led for one idle
// period (`Park`'s, which doubles from `first_idle_ns` up to `max_idle_ns`
// while requests go on leading). Every leader reads what is queued first, so
// frames that nobody waits for stay in the socket's queue only after the
// last request of a series, and for at most two periods (the one under
// way then, and one more), before they reach
// the backlog, subscriptions that are polled without waiting, and the
// counts; a waiting consumer gets them at once.
//
// Ordering: every flag here is read and written sequentially consistent. A
// sleeper counts itself and then looks for a leader; a leader steps down and
// then looks for sleepers: at least one of the two sees the other, so a
// sleeper is never left with nobody reading.
//
// Threads: every member function is safe from any thread. Shared between a
// connection and the consumers it hands out (they may outlive it).
#pragma once

#include <atomic>
#include <cstdint>

namespace vartel {

class ReadGate {
public:
    // Token holders.
    static constexpr uint32_t kFree = 0;
    static constexpr uint32_t kReader = 1;
    static constexpr uint32_t kLeader = 2;
    static constexpr uint32_t kShut = 3;  // the connection closed: taken for good

    // The reader thread, around one read and its delivery.
    bool TakeForReader();
    void ReleaseReader();

    // A requesting thread, for its request: only while no thread sleeps in
    // a wait and nobody else reads. Released by StepDown.
    bool TryLead();
    void StepDown();

    // A wait, around its sleep.
    void BeforeSleep();
    void AfterSleep();

    // The reader thread, when it could not take the token: sleeps until it
    // should read again (see the top of the file) or Stop, at most until no
    // thread led for one idle period (see the top of the file).
    void Park(int64_t first_idle_ns, int64_t max_idle_ns);

    // Wakes a parked reader for good (the connection is closing).
    void Stop();
    bool stopping() const { return stopping_.load(); }

    // Waits until nobody holds the token and takes it for good: after this
    // nobody reads. The leader steps down on its own (it watches the
    // connection's stop descriptor).
    void Shut();

    // In a child process after fork: the parent's leader and reader do not
    // exist there.
    void ResetInChild();

    // Requests that led (tests and benchmarks).
    uint64_t leads() const { return leads_.load(); }

private:
    void WakeReader();

    std::atomic<uint32_t> token_{kFree};
    std::atomic<uint32_t> park_word_{0};  // futex word the parked reader sleeps on
    std::atomic<bool> reader_parked_{false};
    std::atomic<bool> stopping_{false};
    std::atomic<int32_t> sleepers_{0};
    std::atomic<uint64_t> leads_{0};
};

}  // namespace vartel
