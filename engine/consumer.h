// Consumer: a bounded FIFO of received frames with its own filter, and
// waits on it that can be interrupted. Frames come in from a Dispatcher
// (engine/dispatcher.h), which alone calls the producer side.
//
// Clocks: a wait whose frame is already queued, or whose timeout is 0, reads
// no clock; one that has to sleep reads the steady clock once to place its
// deadline (or takes the start the caller read, `start_ns`), and again only
// when it wakes without its frame.
//
// Threads: every member function is safe from any number of threads at once.
// Waits (Take, TakeBatch, Peek) block only the calling thread, release every
// internal lock while they sleep and call the caller's WaitHook (if any) at
// least every kWaitSliceNs without any internal lock held.
//
// Lifetime: shared between its dispatcher and its user (std::shared_ptr); a
// consumer closed by its user (or by Dispatcher::Remove) gets no more frames,
// and a wait in it ends with kClosed. It owns its eventfd (EventFd).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "bus/received_frame.h"
#include "engine/frame_filter.h"
#include "engine/read_gate.h"
#include "engine/waits.h"

namespace vartel {

// A bounded FIFO of received frames with its own filter.
class Consumer {
public:
    Consumer(const FrameFilter& filter, std::size_t capacity);
    ~Consumer();
    Consumer(const Consumer&) = delete;
    Consumer& operator=(const Consumer&) = delete;

    const FrameFilter& filter() const { return filter_; }

    // Makes a used consumer as new, with `filter`: empty, open, no failure,
    // counts at 0, no eventfd. Only for a consumer no dispatcher holds and
    // nobody else uses (its owner's own, between two uses; the dispatcher
    // counted its drops when it was removed).
    void Rearm(const FrameFilter& filter);
    std::size_t capacity() const { return capacity_; }

    // Producer side: appends `frame` unless the queue is full (then counts
    // a drop) or the consumer is closed. Returns true when queued. With
    // `wake` the waiters learn of it now; without, at the next Wake().
    bool Offer(const ReceivedFrame& frame, bool wake = true);
    // Wakes the waiters (and sets the eventfd) if frames came since the last
    // wake-up.
    void Wake();

    // Takes the oldest frame for which `accept` (nullptr: any) is true,
    // waiting up to `timeout_ns` (kForever: no limit) for one, counted from
    // `start_ns` (a steady time the caller read; kClockNow: from the call).
    // Frames before it stay queued. Returns kOk, kTimedOut, kInterrupted,
    // kClosed, or the negated errno of a bus failure reported while waiting
    // (Fail).
    int Take(ReceivedFrame& out, int64_t timeout_ns, const WaitHook& hook,
             const FrameFilter* accept = nullptr, int64_t start_ns = kClockNow);
    // Moves up to `max_frames` queued frames into `out` (appending), waiting
    // up to `timeout_ns` for the first. Same results as Take.
    int TakeBatch(std::vector<ReceivedFrame>& out, std::size_t max_frames, int64_t timeout_ns,
                  const WaitHook& hook);
    // Copies up to `max_frames` (>= 1) queued frames whose sequence number
    // is above `after_seq` and that `accept` (nullptr: any) takes into `out`
    // with their sequence numbers, oldest first, waiting up to `timeout_ns`
    // for one to exist; nothing is removed. Same results as Take.
    int Peek(std::vector<std::pair<uint64_t, ReceivedFrame>>& out, uint64_t after_seq,
             std::size_t max_frames, int64_t timeout_ns, const WaitHook& hook,
             const FrameFilter* accept = nullptr);
    // Removes the frame with sequence number `seq`; false if it is gone.
    bool Remove(uint64_t seq);

    // Ends the waits under way with the error (a positive errno); with
    // `sticky` every later wait too, and the eventfd stays readable. A
    // failure that is not sticky leaves the eventfd alone: nothing is
    // queued, and nothing is left for an event loop to read.
    void Fail(int err, bool sticky);
    // A gap in what reached the connection ended (reconnect: the interface
    // was down or away from `start_system_ns` to `end_system_ns`, system
    // clock; `length_ns` on the steady clock): counted, the last one kept.
    // Frames sent meanwhile never reached the host; nothing is woken.
    void NoteGap(int64_t start_system_ns, int64_t end_system_ns, int64_t length_ns);
    struct Gaps {
        uint64_t count = 0;
        uint64_t total_ns = 0;
        int64_t last_start_system_ns = 0;  // of the last one (0: none)
        int64_t last_end_system_ns = 0;
    };
    Gaps gaps() const;

    // No more frames; waits end with kClosed. Idempotent.
    void Close();
    bool closed() const;

    std::size_t size() const;
    uint64_t taken() const;    // frames queued since creation
    uint64_t dropped() const;  // frames refused because the queue was full

    // An eventfd that is readable while frames are queued or the consumer is
    // closed or failed for good (for event loops). Created on first call;
    // owned by the consumer. -errno on failure.
    int EventFd();
    // Resets the eventfd after its readiness was seen; it is set again at
    // once if frames are still queued.
    void ClearEvent();

private:
    friend class Dispatcher;  // fork handling
    struct Entry {
        ReceivedFrame frame;
        uint64_t seq;
    };
    // All under mutex_. WaitLocked waits until `ready()` (called under the
    // lock, again after it said yes), `timeout_ns` after `start_ns`.
    template <typename Ready>
    bool WaitLocked(std::unique_lock<std::mutex>& lock, int64_t start_ns, int64_t timeout_ns,
                    const WaitHook& hook, int& status, Ready&& ready);
    // Marks the waiters due and sets the eventfd; the caller calls
    // NotifyWaiters once it released mutex_.
    void SignalLocked();
    // Sleeps (mutex_ released meanwhile) until notified or the steady clock
    // reaches `until_ns`; may return early.
    void SleepUntil(std::unique_lock<std::mutex>& lock, int64_t until_ns);
    // Wakes every sleeper. Without mutex_ held.
    void NotifyWaiters();
    bool EventDueLocked() const;
    Entry& At(std::size_t i) { return ring_[(head_ + i) % capacity_]; }
    void EraseLocked(std::size_t i);
    // Index of the first queued frame with a sequence number above `seq`
    // (size_ when none): sequence numbers grow along the queue.
    std::size_t FirstAfterLocked(uint64_t seq);
    // In a child process after fork: closed, no waiter, no shared eventfd.
    void AbandonInChild();

    FrameFilter filter_;  // changed only by Rearm
    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::atomic<uint32_t> wake_seq_{0};  // the futex word sleepers wait on
    std::atomic<uint32_t> sleepers_{0};
    std::unique_ptr<Entry[]> ring_;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
    uint64_t next_seq_ = 1;
    uint64_t taken_ = 0;
    uint64_t dropped_ = 0;
    int error_ = 0;
    bool error_sticky_ = false;
    uint64_t error_generation_ = 0;
    bool closed_ = false;
    int event_fd_ = -1;
    bool event_set_ = false;
    bool unwoken_ = false;  // frames offered since the last wake-up
    bool backlog_ = false;  // set by Dispatcher::Add before it is shared
    bool answer_ = false;   // a request's answer (FailAnswers); set as backlog_ is
    Gaps gaps_;             // under mutex_
    // Its dispatcher's read gate (none without a reader): told around every
    // sleep. Set by Dispatcher::Attach while its owner alone holds it.
    std::shared_ptr<ReadGate> gate_;
    // Under the dispatcher's mutex, not mutex_: frames went in during the
    // batch being delivered.
    bool offered_in_batch_ = false;
};

}  // namespace vartel
