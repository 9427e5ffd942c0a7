// The host layer's delivery logic, without a socket: consumer queues with
// their filters, request tags, and waits that can be interrupted.
//
// Frames come in from one producer (the connection's reader thread) through
// Dispatcher::Deliver and go to every consumer whose filter takes them, each
// into its own bounded queue; a full queue drops the new frame and counts
// it. Nothing here blocks the producer on a consumer: Deliver only takes the
// dispatcher's mutex and copies. Waiters are woken once per delivered batch,
// whatever the queue held before, so a filtered wait sees its frame at once
// however many other frames are queued; the wake-up is signalled after every
// lock of the delivery is released, so a woken waiter does not block again on
// a lock the producer still holds.
//
// Clocks: a wait whose frame is already queued, or whose timeout is 0, reads
// no clock; one that has to
// sleep reads the steady clock once to place its deadline (or takes the start
// the caller read, `start_ns`), and again only when it wakes without its frame.
//
// Threads: every member function of Dispatcher, Consumer and TagAllocator is
// safe from any number of threads at once. Waits (Consumer::Pop and
// friends) block only the calling thread, release every internal lock while
// they sleep and call the caller's WaitHook (if any) at least every
// kWaitSliceNs without any internal lock held.
//
// Lifetime: consumers are shared between the dispatcher and their user; a
// consumer closed by its user (or by Dispatcher::Remove) gets no more
// frames, and a wait in it ends with kClosed.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "bus/received_frame.h"
#include "engine/read_gate.h"

namespace vartel {

// Status results of waits: 0 or a negative errno-style code.
constexpr int kOk = 0;
constexpr int kTimedOut = -110;             // -ETIMEDOUT: nothing came in time
constexpr int kInterrupted = -4;            // -EINTR: the wait hook asked to stop
constexpr int kClosed = -9;                 // -EBADF: consumer or connection closed
constexpr int64_t kWaitSliceNs = 50000000;  // 50 ms between hook calls
constexpr int64_t kForever = std::numeric_limits<int64_t>::max();
// As a wait's `start_ns`: the wait reads the steady clock itself, if it must.
constexpr int64_t kClockNow = std::numeric_limits<int64_t>::min();

// Called now and then during a wait, with no internal lock held; returns
// true to end the wait with kInterrupted.
using WaitHook = std::function<bool()>;

// The identifier bits of our frames: standard 11-bit data frames, command
// type in bits 5-10, node in bits 0-4.
bool IsOurFrame(const ReceivedFrame& frame);
uint32_t FrameCanId(const ReceivedFrame& frame);
uint8_t FrameType(const ReceivedFrame& frame);  // id bits 5-10
uint8_t FrameNode(const ReceivedFrame& frame);  // id bits 0-4

// What a consumer takes. A default filter takes every frame of ours.
struct FrameFilter {
    uint64_t type_mask = ~0ULL;  // bit t: command type code t (0-63)
    uint32_t node_mask = ~0U;    // bit n: node n (0-31)
    uint64_t tag_type_mask = 0;  // for these types the tag must equal `tag`
    uint8_t tag = 0;
    // BOOTLOADER_RESPONSE of sub-type ACK or NACK: when >= 0, status byte 0
    // (what it answers) must equal this.
    int bootloader_answered = -1;
    // For these types payload byte 0 (the motor or instance index) must
    // equal `index`.
    uint64_t index_type_mask = 0;
    uint8_t index = 0;
    // Frames that arrived before this steady time are not taken.
    int64_t not_before_steady_ns = std::numeric_limits<int64_t>::min();
    bool raw = false;  // takes every frame, ours or not (no other test)

    bool Matches(const ReceivedFrame& frame) const;
};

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
    // Its dispatcher's read gate (none without a reader): told around every
    // sleep. Set by Dispatcher::Attach while its owner alone holds it.
    std::shared_ptr<ReadGate> gate_;
    // Under the dispatcher's mutex, not mutex_: frames went in during the
    // batch being delivered.
    bool offered_in_batch_ = false;
};

// The set of consumers the producer delivers to.
class Dispatcher {
public:
    // Adds a consumer; frames delivered from now on reach it. After
    // CloseAll the consumer comes back closed. A `backlog` consumer's drops
    // are counted apart (dropped_backlog): frames nobody asked for.
    std::shared_ptr<Consumer> Add(const FrameFilter& filter, std::size_t capacity,
                                  bool backlog = false);
    // Adds a consumer again that was removed, as Add would a new one with
    // `filter` (Consumer::Rearm: the caller must be its only user, and it
    // must be in no dispatcher). Returns it.
    std::shared_ptr<Consumer> Readd(std::shared_ptr<Consumer> consumer, const FrameFilter& filter);
    // Closes and removes it; its counts stay in the totals.
    void Remove(const std::shared_ptr<Consumer>& consumer);

    // Producer side: offers each of `n` frames (a reader's batch) to every
    // consumer whose filter takes it. Returns the frames of ours.
    std::size_t Deliver(const ReceivedFrame* frames, std::size_t n);
    // Offers one frame (tests; Deliver does the same per frame).
    void DeliverOne(const ReceivedFrame& frame);

    // Reports a bus failure to every consumer (see Consumer::Fail); a sticky
    // one also to consumers added later.
    void Fail(int err, bool sticky);
    int sticky_error() const;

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

// Request tags 1-255, in one table of every node's tags. A tag is taken
// for each node that may answer its request: a request to node n takes it
// in node n's row, a request to node 31 (broadcast: every node answers) in
// every row. When a request ends, its tag stays taken until a steady time
// its owner chooses (ReleaseUntil; Connection::ReleaseTag gives the rules),
// after which it is free again without anyone being told. A hold is one of
// two kinds:
// - hard: the tag is not handed out for that node until the hold ends
//   (requests in flight, and whatever may still be answered late);
// - soft (Hold::kSoft, a request to one node that was answered): handed
//   out again before its hold ends only when the node's row has no free
//   tag, and then the soft hold that began first (the oldest answered
//   request: the one least likely to be answered once more).
// A tag is handed out for a node only while it is free or soft-held in
// that node's row (for node 31: in every row, free preferred, else the tag
// whose latest soft hold began first), so no answer a node may still send
// late meets a newer request carrying the same tag. Each node's row is
// searched round from where that node's last tag was found, so a node's
// tags go round before one is used again.
//
// When every tag a request could take is in flight or hard-held, Acquire
// waits for one: a hold that ends or a tag released, up to its timeout.
class TagAllocator {
public:
    enum class Hold { kHard, kSoft };
    // A free tag for `node` (low 5 bits), waiting up to `timeout_ns` when
    // none is free; 0 when none came free in time. `now_ns` (optional): on
    // entry the steady time the caller just read (holds are judged by it,
    // and the timeout counts from it), on return the time the tag was
    // taken (updated only when it had to wait).
    uint8_t Acquire(uint8_t node, int64_t timeout_ns, int64_t* now_ns = nullptr);
    // The same, calling `hook` (if any) at least every kWaitSliceNs while it
    // waits, without the allocator's lock held. kOk with `tag` set,
    // -EAGAIN (none came free in time) or kInterrupted (the hook said stop).
    int Acquire(uint8_t node, int64_t timeout_ns, int64_t& now_ns, const WaitHook& hook,
                uint8_t& tag);
    // Ends the tag's use: free at once, or with `hold_ns` > 0 taken for that
    // long from now.
    void Release(uint8_t node, uint8_t tag, int64_t hold_ns = 0);
    // Ends the tag's use, keeping it taken until the steady time
    // `until_ns` (free at once when that has passed), as a hold of kind
    // `hold` (kSoft only for a request to one node; node 31's is hard).
    void ReleaseUntil(uint8_t node, uint8_t tag, int64_t until_ns, Hold hold = Hold::kHard);
    // Tags taken in `node`'s row now (in flight or held, soft holds
    // included): its own requests' and the broadcasts'.
    std::size_t in_flight(uint8_t node) const;
    // How long (ns from `now_ns`) until a tag for `node` can be taken: 0
    // when one is free or soft-held now, the first hard hold's end
    // otherwise, kForever when every one it could take is in flight (it
    // comes free only by a release).
    int64_t free_in_ns(uint8_t node, int64_t now_ns) const;
    // Acquire calls that found no tag to take at once (they waited, or
    // failed at once with a zero timeout); tags handed out while soft-held.
    uint64_t waits() const { return waits_.load(std::memory_order_relaxed); }
    uint64_t soft_reuses() const { return soft_reuses_.load(std::memory_order_relaxed); }
    // In a child process after fork: no waiter, fresh locks.
    void ResetInChild();

private:
    static constexpr std::size_t kNodes = 32;
    static constexpr std::size_t kBroadcast = 31;
    static constexpr int64_t kInFlight = std::numeric_limits<int64_t>::max();
    static constexpr uint64_t kNotSoft = std::numeric_limits<uint64_t>::max();
    // Steady time from which `tag` is free for `node` (for node 31: in
    // every row); 0 when free now, kInFlight while in flight. In `soft`
    // (when not 0) the number of its soft hold that began last when it is
    // taken in no row but by soft holds, kNotSoft otherwise.
    int64_t FreeFromLocked(std::size_t node, uint8_t tag, int64_t now_ns,
                           uint64_t* soft = nullptr) const;
    // The earliest steady time a tag for `node` can be taken (0: free or
    // soft-held now; kInFlight: none by a hold ending).
    int64_t EarliestFreeLocked(std::size_t node, int64_t now_ns) const;
    // Sets `tag`'s state in the rows a request to `node` covers.
    void MarkLocked(std::size_t node, uint8_t tag, int64_t until_ns, bool soft = false);
    // A tag for `node` taken (0: none), searching from its cursor: the first
    // free one, else the soft-held one whose (latest) soft hold began first.
    uint8_t TakeLocked(std::size_t node, int64_t now_ns);
    mutable std::mutex mutex_;
    std::condition_variable freed_;
    // Per row (node) and tag: 0 free, kInFlight, or taken until that steady
    // time; busy_ has the bit of every entry that is not 0, soft_ the bit of
    // every soft hold, and soft_order_ its number (soft_count_ when it began:
    // the order of soft holds without a clock reading).
    uint64_t busy_[kNodes][4] = {};
    uint64_t soft_[kNodes][4] = {};
    int64_t until_[kNodes][256] = {};
    uint64_t soft_order_[kNodes][256] = {};
    uint64_t soft_count_ = 0;
    uint8_t next_[kNodes] = {};
    std::atomic<uint64_t> waits_{0};
    std::atomic<uint64_t> soft_reuses_{0};
};

}  // namespace vartel
