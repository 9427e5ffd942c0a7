// Dispatcher: the set of consumers that frames from one producer (the
// connection's reader thread, or a request that reads the socket itself)
// are delivered to.
//
// Deliver offers each frame of a batch to every consumer whose filter takes
// it, each into its own bounded queue; a full queue drops the new frame and
// counts it. Nothing here blocks the producer on a consumer: Deliver only
// takes the dispatcher's mutex and copies. Waiters are woken once per
// delivered batch, whatever the queue held before, so a filtered wait sees
// its frame at once however many other frames are queued; the wake-up is
// signalled after every lock of the delivery is released, so a woken waiter
// does not block again on a lock the producer still holds.
//
// Threads: every member function is safe from any number of threads at once,
// except the fork handlers (the forking thread only).
//
// Lifetime: consumers are shared between the dispatcher and their user; a
// consumer closed by its user (or by Remove) gets no more frames, and a wait
// in it ends with kClosed.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/consumer.h"
#include "engine/read_gate.h"

namespace vartel {

// The set of consumers the producer delivers to.
class Dispatcher {
public:
    // Adds a consumer; frames delivered from now on reach it. After
    // CloseAll the consumer comes back closed. A `backlog` consumer's drops
    // are counted apart (dropped_backlog): frames nobody asked for.
    // An `answer` consumer holds a request's answer (FailAnswers).
    std::shared_ptr<Consumer> Add(const FrameFilter& filter, std::size_t capacity,
                                  bool backlog = false, bool answer = false);
    // Adds a consumer again that was removed, as Add would a new answer
    // consumer with `filter` (Consumer::Rearm: the caller must be its only
    // user, and it must be in no dispatcher). Returns it.
    std::shared_ptr<Consumer> Readd(std::shared_ptr<Consumer> consumer, const FrameFilter& filter);
    // Closes and removes it; its counts stay in the totals.
    void Remove(const std::shared_ptr<Consumer>& consumer);

    // Producer side: offers each of `n` frames (a reader's batch) to every
    // consumer whose filter takes it. The producer counts the frames before
    // it delivers them (Connection::CountAndDeliver).
    void Deliver(const ReceivedFrame* frames, std::size_t n);
    // Offers one frame (tests; Deliver does the same per frame).
    void DeliverOne(const ReceivedFrame& frame);

    // Reports a bus failure to every consumer (see Consumer::Fail); a sticky
    // one also to consumers added later.
    void Fail(int err, bool sticky);
    int sticky_error() const;
    // The link went away for a while (reconnect): every answer consumer
    // fails for good with `err` (its request is over); the others are left
    // alone.
    void FailAnswers(int err);
    // A gap ended: every consumer notes it (Consumer::NoteGap).
    void NoteGap(int64_t start_system_ns, int64_t end_system_ns, int64_t length_ns);

    // Closes every consumer, now and later. Idempotent.
    void CloseAll();

    // Frames dropped by full queues, over all consumers ever added: those
    // of backlog consumers, and of the others.
    uint64_t dropped() const;
    uint64_t dropped_backlog() const;

    // fork(): before, takes every lock of the dispatcher and its consumers
    // (so none is held by a thread that will not exist in the child); after,
    // the parent releases them, and the child closes every consumer without
    // waking anyone and resets the locks. Called by the forking thread only.
    void PrepareFork();
    void ParentAfterFork();
    void ChildAfterFork();

    // The gate of the socket the frames come from (engine/read_gate.h): every
    // consumer added from now on tells it when its waits sleep. Set before
    // any consumer is added.
    void set_gate(std::shared_ptr<ReadGate> gate) { gate_ = std::move(gate); }

private:
    void CountDropsLocked(const Consumer& c);
    void Attach(const std::shared_ptr<Consumer>& consumer);
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<Consumer>> consumers_;
    uint64_t dropped_by_removed_ = 0;
    uint64_t dropped_backlog_by_removed_ = 0;
    std::atomic<int> sticky_error_{0};  // written under mutex_, read without
    bool closed_ = false;
    std::shared_ptr<ReadGate> gate_;
};

}  // namespace vartel
