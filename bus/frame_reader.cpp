#include "bus/frame_reader.h"

#include <linux/can.h>
#include <time.h>

#include <cerrno>
#include <cstring>

int EnableArrivalStamps(int fd, bool count_drops) {
    const int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) < 0) {
        return -errno;
    }
    if (count_drops && setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on) < 0) {
        return -errno;
    }
    return 0;
}

FrameReader::FrameReader(std::size_t batch_frames)
    : batch_(batch_frames == 0 ? 1 : batch_frames),
      frames_(new ReceivedFrame[batch_]),
      headers_(new mmsghdr[batch_]),
      iovs_(new iovec[batch_]),
      controls_(new Control[batch_]) {}

int FrameReader::Read(int fd, std::size_t max_frames, int flags) {
    return ReadBatch(fd, max_frames, flags, false, 0);
}

int FrameReader::ReadMapped(int fd, std::size_t max_frames, int flags,
                            int64_t system_minus_steady_ns) {
    return ReadBatch(fd, max_frames, flags, true, system_minus_steady_ns);
}

int FrameReader::ReadBatch(int fd, std::size_t max_frames, int flags, bool mapped,
                           int64_t offset_ns) {
    const std::size_t n = max_frames < batch_ ? (max_frames == 0 ? 1 : max_frames) : batch_;
    for (std::size_t i = 0; i < n; ++i) {
        iovs_[i].iov_base = frames_[i].bytes;
        iovs_[i].iov_len = kCanFdFrameBytes;
        msghdr& h = headers_[i].msg_hdr;
        std::memset(&h, 0, sizeof h);
        h.msg_iov = &iovs_[i];
        h.msg_iovlen = 1;
        h.msg_control = controls_[i].bytes;
        h.msg_controllen = kControlBytes;
        headers_[i].msg_len = 0;
    }
    const int got =
        recvmmsg(fd, headers_.get(), static_cast<unsigned>(n), MSG_WAITFORONE | flags, nullptr);
    if (got < 0) {
        return -errno;
    }
    // One pair of clock readings per batch maps every kernel stamp onto the
    // steady clock: steady arrival = steady now - (system now - stamp). With
    // a known offset they are read only for a frame without a stamp.
    int64_t system_now = 0;
    int64_t steady_now = 0;
    bool clocks_read = false;
    const auto read_clocks = [&] {
        if (!clocks_read) {
            system_now = SystemClockNs();
            steady_now = SteadyClockNs();
            clocks_read = true;
        }
    };
    if (!mapped) {
        read_clocks();
    }
    std::size_t kept = 0;
    for (std::size_t i = 0; i < static_cast<std::size_t>(got); ++i) {
        const std::size_t len = headers_[i].msg_len;
        if (len == 0) {
            continue;
        }
        int64_t stamp = 0;
        bool stamped = false;
        msghdr& h = headers_[i].msg_hdr;
        for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
            if (c->cmsg_level != SOL_SOCKET) {
                continue;
            }
            if (c->cmsg_type == SCM_TIMESTAMPNS) {
                timespec ts;
                std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
                stamp = static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
                stamped = true;
            } else if (c->cmsg_type == SO_RXQ_OVFL) {
                std::memcpy(&kernel_drops_, CMSG_DATA(c), sizeof kernel_drops_);
            }
        }
        // Keep the slot order dense: frame `kept` takes slot i's bytes.
        ReceivedFrame& f = frames_[kept];
        if (kept != i) {
            std::memcpy(f.bytes, frames_[i].bytes, kCanFdFrameBytes);
        }
        if (len < kCanFdFrameBytes) {
            std::memset(f.bytes + len, 0, kCanFdFrameBytes - len);
        }
        f.read_bytes = static_cast<uint32_t>(len);
        if (!stamped) {
            read_clocks();
            f.arrival_system_ns = system_now;
            f.arrival_steady_ns = steady_now;
        } else if (mapped) {
            f.arrival_system_ns = stamp;
            f.arrival_steady_ns = stamp - offset_ns;
        } else {
            f.arrival_system_ns = stamp;
            // A stamp "in the future" (system clock stepped back since) maps to now.
            const int64_t age_ns = system_now > stamp ? system_now - stamp : 0;
            f.arrival_steady_ns = steady_now - age_ns;
        }
        ++kept;
    }
    return static_cast<int>(kept);
}
