// FrameReader: batched reads of CAN frames with their arrival times.
//
// One `recvmmsg` takes every frame already queued on the socket, up to the
// batch size, and the kernel's receive time of each (SO_TIMESTAMPNS, system
// clock). The steady-clock time of arrival is derived per frame: the steady
// clock now minus how long ago the frame arrived by the system clock. Where
// the kernel gives no stamp, both times are those of the read. The kernel's
// count of frames it dropped on this socket (SO_RXQ_OVFL) is kept as well.
//
// Both the specified receive calls (Vartel::ReceiveMessage/ReceiveMessages)
// and the host layer's engine read through this class: one reader.
//
// Ownership: the reader owns its buffers, never the descriptor. Threads:
// one reader per thread; Read and the accessors must not overlap.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "bus/received_frame.h"

// Turns on SO_TIMESTAMPNS (and, with `count_drops`, SO_RXQ_OVFL) on `fd`.
// Returns 0 or -errno; a failure leaves reads stamped with read times.
int EnableArrivalStamps(int fd, bool count_drops);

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
    // The same, mapping the kernel's stamps onto the steady clock by a known
    // offset (system clock minus steady clock, ns) instead of reading both
    // clocks: no clock is read unless a frame comes without a stamp. The
    // offset is the caller's to keep right (it changes only when the system
    // clock is set).
    int ReadMapped(int fd, std::size_t max_frames, int flags, int64_t system_minus_steady_ns);

    const ReceivedFrame& frame(std::size_t i) const { return frames_[i]; }
    std::size_t batch_frames() const { return batch_; }

    // The socket's drop counter as last reported by the kernel with a frame
    // (SO_RXQ_OVFL; it counts from the socket's creation).
    uint32_t kernel_drops() const { return kernel_drops_; }

private:
    // `mapped`: stamps map by `offset_ns`, else by a pair of clock readings.
    int ReadBatch(int fd, std::size_t max_frames, int flags, bool mapped, int64_t offset_ns);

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
