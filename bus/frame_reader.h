// FrameReader: batched reads of CAN frames with their arrival times.
//
// One `recvmmsg` takes every frame already queued on the socket, up to the
// batch size, and the kernel's receive time of each (SO_TIMESTAMPNS, system
// clock). The steady-clock time of arrival is derived per frame: the steady
// clock now minus how long ago the frame arrived by the system clock. Where
// the kernel gives no stamp, both times are those of the read. The kernel's
// count of frames it dropped on this socket (SO_RXQ_OVFL) is kept as well.
//
// Both the bus client's receive calls (Vartel::ReceiveMessage and
// ReceiveMessages) and the host engine (engine/read_loop.cpp,
// engine/leading_reads.cpp) read through this class: one reader.
//
// Ownership: the reader owns its buffers, never the descriptor. Threads:
// one reader per thread; Read and the accessors must not overlap.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>

#include "bus/received_frame.h"

// Turns on SO_TIMESTAMPNS (and, with `count_drops`, SO_RXQ_OVFL) on `fd`.
// Returns 0 or -errno; a failure leaves reads stamped with read times.
int EnableArrivalStamps(int fd, bool count_drops);

// Maps the kernel's arrival stamps (system clock) onto the steady clock by
// the offset between the two clocks that a reader keeps, so that no batch
// has to read both clocks for each frame, and keeps each frame on the
// offset that was in force when the kernel stamped it when the system clock
// is set (stepped) while frames wait in the socket.
//
// The offset (system minus steady) changes only when the clock is set. The
// reader tells the mapper of a set it learnt of (a clock watch: Refresh).
// A batch whose every stamp maps to a plausible time (not before the frame
// before it, less than kPlausibleAheadNs after the latest time known) is
// mapped without reading a clock while no set is pending; any other batch
// reads both clocks once after its read (BeginBatch), which also catches a
// set the watch has not reported yet. After a set, until a
// read that began after it found the socket empty, a queued frame may have
// been stamped on either side of it: each such frame is mapped by the
// offset before and the one after, and the one that fits what is known of
// its arrival is taken (before the batch's read, after the frame before it
// (frames queue in arrival order), after the set before the last when
// stamped on the new offset, before the last set when on the old). When
// neither or both fit, the frame gets the batch's read time, which is never
// before its arrival.
//
// The bounds. The offset kept is a system reading minus the steady reading
// after it, at most the real one, which is at most offset_error_ns (the
// pair's gap) more. In a batch that reads the clocks, stamps map by it
// (never before the arrival) and are clamped to that reading (never after
// the read). One that does not is mapped only by an offset read tight (its
// error at most kLooseGapNs), by the middle of its interval: at most
// kLooseGapNs / 2 from the arrival either way (less than the time from an
// arrival to the end of its read, and from a request's start to its answer,
// even where each clock read is trapped). An offset read with a larger gap
// (the reading was preempted) is loose: every batch reads the clocks (as
// without a watch), and the offset is read again at most every
// kLooseRetryNs until it is read tight. A batch's clocks that show the
// offset's upper bound below the real offset have it read again, whatever
// the difference. Unchecked: a set smaller than kPlausibleAheadNs forward
// that the watch has not reported when its frames are read.
//
// Threads: one reader at a time (the connection's read token).
class StampMapper {
public:
    // Offsets closer than this are taken as one: the error of reading two
    // clocks one after the other.
    static constexpr int64_t kOffsetSlackNs = 1000000;
    // How far the arrival order of queued frames may differ from the order
    // of their stamps (frames from several CPUs).
    static constexpr int64_t kOrderSlackNs = 50000000;
    // How far after the latest steady time known a stamp may map without a
    // clock read to confirm it.
    static constexpr int64_t kPlausibleAheadNs = 1000000000;
    // ReadClocks: this many tries at most, fewer once a pair's gap is at
    // most kTightGapNs. An offset whose pair had a gap over kLooseGapNs is
    // loose: it is read again at most every kLooseRetryNs.
    static constexpr int kClockTries = 5;
    static constexpr int64_t kTightGapNs = 20000;
    static constexpr int64_t kLooseGapNs = 40000;
    static constexpr int64_t kLooseRetryNs = 10000000;

    // Starts from clocks read now (ReadClocks; `gap_ns` its result):
    // nothing queued predates it.
    void Reset(int64_t system_ns, int64_t steady_ns, int64_t gap_ns = 0);
    // The system clock was (or may have been) set: `system_ns` and
    // `steady_ns` read after it (ReadClocks, `gap_ns` its result). Between
    // batches, or within one (after BeginBatch).
    void Refresh(int64_t system_ns, int64_t steady_ns, int64_t gap_ns = 0);
    // Whether a clock watch reports sets (without one, every batch reads
    // the clocks). False until set.
    void set_watched(bool watched) { watched_ = watched; }
    // Whether the next batch must read the clocks whatever its stamps.
    bool clocks_wanted() const { return !settled_ || !watched_ || loose_; }
    // Whether a frame stamped `stamp_ns` may be mapped without the clocks.
    bool Plausible(int64_t stamp_ns) const;
    // After a batch's read returned: the two clocks read once, system
    // first. True when their offset is not the one kept (or shows the one
    // kept below the real one), or the one kept is loose: the caller reads
    // the clocks with care (ReadClocks) and calls Refresh.
    bool BeginBatch(int64_t system_ns, int64_t steady_ns);
    // After a batch's read returned, when no clock is read for it: every
    // frame was Plausible and clocks_wanted() false.
    void BeginBatchUnclocked();
    // The steady arrival time of a frame of the batch stamped `stamp_ns`
    // (system clock), in the batch's order.
    int64_t Map(int64_t stamp_ns);
    // The batch's read ended; `drained`: it took fewer frames than it asked
    // for (or none: EAGAIN), so the socket was empty during that read.
    void EndBatch(bool drained);

    int64_t offset_ns() const { return offset_ns_; }
    // How far the real offset may exceed offset_ns(): the gap of the pair
    // of readings it was taken from.
    int64_t offset_error_ns() const { return offset_error_ns_; }
    // Frames of the last batch given the read time (neither offset fitted).
    std::size_t unplaced() const { return unplaced_; }

    // The system and steady clocks read close together: of up to
    // kClockTries readings of steady, system, steady, the one with the
    // shortest gap; `steady_ns` is its later steady reading, so that the
    // offset (system minus steady) is never above the real one. Returns the
    // gap (ns): the most the real offset exceeds it.
    static int64_t ReadClocks(int64_t& system_ns, int64_t& steady_ns);
    // The same with the clocks given (callables returning ns).
    template <class SystemClock, class SteadyClock>
    static int64_t ReadClocksOf(SystemClock&& system_clock, SteadyClock&& steady_clock,
                                int64_t& system_ns, int64_t& steady_ns) {
        int64_t best_gap = std::numeric_limits<int64_t>::max();
        for (int i = 0; i < kClockTries && best_gap > kTightGapNs; ++i) {
            const int64_t before = steady_clock();
            const int64_t system = system_clock();
            const int64_t after = steady_clock();
            if (after - before < best_gap) {
                best_gap = after - before;
                system_ns = system;
                steady_ns = after;
            }
        }
        return best_gap;
    }

private:
    int64_t offset_ns_ = 0;         // in force since the last set
    int64_t offset_error_ns_ = 0;   // how far it may exceed the real one
    int64_t prev_offset_ns_ = 0;    // in force before it
    int64_t set_seen_ns_ = 0;       // steady time the last set was taken in
    int64_t prev_set_seen_ns_ = 0;  // and the one before
    int64_t read_ns_ = 0;           // steady time after this batch's read
    int64_t known_ns_ = 0;          // the latest steady time read or mapped
    int64_t last_arrival_ns_ = std::numeric_limits<int64_t>::min();
    std::size_t unplaced_ = 0;
    bool settled_ = true;  // no frame queued from before the last set
    bool in_batch_ = false;
    bool unclocked_ = false;  // this batch read no clock
    bool watched_ = false;
    bool loose_ = false;          // offset_error_ns_ over kLooseGapNs
    int64_t loose_tried_ns_ = 0;  // steady time a loose offset was last read again
    bool drain_settles_ = true;   // a drain of this batch began after the set
};

class FrameReader {
public:
    static constexpr std::size_t kDefaultBatch = 64;

    explicit FrameReader(std::size_t batch_frames = kDefaultBatch);
    FrameReader(const FrameReader&) = delete;
    FrameReader& operator=(const FrameReader&) = delete;

    // Reads up to min(max_frames, batch size) frames (max_frames >= 1) with
    // one recvmmsg(MSG_WAITFORONE | `flags`): it waits as the socket does
    // (its SO_RCVTIMEO, or not at all with MSG_DONTWAIT) for the first frame
    // and then takes only what is already queued. Returns the number read
    // (>= 1; entries of 0 bytes are left out, so 0 is possible), or -errno.
    // Frames are valid until the next Read, and contiguous: frame(i) is
    // (&frame(0))[i].
    int Read(int fd, std::size_t max_frames, int flags = 0);
    // The same, mapping the kernel's stamps onto the steady clock by the
    // offset `mapper` keeps (see StampMapper): both clocks are read once
    // after the read, more only when the offset changed.
    int ReadMapped(int fd, std::size_t max_frames, int flags, StampMapper& mapper);

    const ReceivedFrame& frame(std::size_t i) const { return frames_[i]; }
    std::size_t batch_frames() const { return batch_; }

    // The socket's drop counter as last reported by the kernel with a frame
    // (SO_RXQ_OVFL; it counts from the socket's creation).
    uint32_t kernel_drops() const { return kernel_drops_; }

private:
    // With `mapper`, stamps map by it; else by a pair of clock readings.
    int ReadBatch(int fd, std::size_t max_frames, int flags, StampMapper* mapper);

    // Control buffer per frame: a timespec stamp and a u32 drop counter.
    static constexpr std::size_t kControlBytes =
        CMSG_SPACE(sizeof(struct timespec)) + CMSG_SPACE(sizeof(uint32_t));
    struct Control {
        alignas(cmsghdr) uint8_t bytes[kControlBytes];
    };

    std::size_t batch_;
    std::unique_ptr<ReceivedFrame[]> frames_;
    std::unique_ptr<mmsghdr[]> headers_;
    std::unique_ptr<iovec[]> iovs_;
    std::unique_ptr<Control[]> controls_;
    uint32_t kernel_drops_ = 0;
};
