// TagAllocator: the request tags (the frame's one-byte uuid) of one
// connection, per node, with how long each stays taken after its request.
// Times are steady-clock nanoseconds.
//
// Threads: every member function is safe from any number of threads at once;
// Acquire blocks only the calling thread and calls its WaitHook without the
// allocator's lock held. fork(): ResetInChild in the child.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>

#include "engine/waits.h"
#include "protocol/can_id.h"

namespace vartel {

// Request tags 1-255, in one table of every node's tags. A tag is taken
// for each node that may answer its request: a request to node n takes it
// in node n's row, a request to the broadcast node (every node answers) in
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
// that node's row (for the broadcast node: in every row, free preferred,
// else the tag whose latest soft hold began first), so no answer a node may still send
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
    // `hold` (kSoft only for a request to one node; the broadcast node's is hard).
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
    // Rows: one per node identifier; the broadcast node's requests take a
    // tag in every row.
    static constexpr std::size_t kNodes = vartel_id::kNodeCount;
    static constexpr std::size_t kBroadcast = vartel_id::kBroadcastNode;
    static constexpr int64_t kInFlight = std::numeric_limits<int64_t>::max();
    static constexpr uint64_t kNotSoft = std::numeric_limits<uint64_t>::max();
    // Steady time from which `tag` is free for `node` (for the broadcast
    // node: in every row); 0 when free now, kInFlight while in flight. In `soft`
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
