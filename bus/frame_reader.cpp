#include "bus/frame_reader.h"

#include <linux/can.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

int EnableArrivalStamps(int fd, bool count_drops) {
    const int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) < 0) {
        return -errno;
    }
    // Stamps switched on above stay on when this second option fails.
    if (count_drops && setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on) < 0) {
        return -errno;
    }
    return 0;
}

// A batch size of 0 becomes 1. batch_ is declared before the arrays, so it is initialised first
// and can size them.
FrameReader::FrameReader(std::size_t batch_frames)
    : batch_(batch_frames == 0 ? 1 : batch_frames),
      frames_(new ReceivedFrame[batch_]),
      headers_(new mmsghdr[batch_]),
      iovs_(new iovec[batch_]),
      controls_(new Control[batch_]) {}

int64_t StampMapper::ReadClocks(int64_t& system_ns, int64_t& steady_ns) {
    return ReadClocksOf(SystemClockNs, SteadyClockNs, system_ns, steady_ns);
}

void StampMapper::Reset(int64_t system_ns, int64_t steady_ns, int64_t gap_ns) {
    offset_ns_ = prev_offset_ns_ = system_ns - steady_ns;
    offset_error_ns_ = gap_ns;
    loose_ = gap_ns > kLooseGapNs;
    loose_tried_ns_ = steady_ns;
    known_ns_ = steady_ns;
    set_seen_ns_ = prev_set_seen_ns_ = steady_ns;
    last_arrival_ns_ = std::numeric_limits<int64_t>::min();
    settled_ = true;
    in_batch_ = false;
    unclocked_ = false;
    drain_settles_ = true;
}

void StampMapper::Refresh(int64_t system_ns, int64_t steady_ns, int64_t gap_ns) {
    const int64_t offset = system_ns - steady_ns;
    const int64_t change = offset - offset_ns_;
    known_ns_ = std::max(known_ns_, steady_ns);
    offset_error_ns_ = gap_ns;
    loose_ = gap_ns > kLooseGapNs;
    loose_tried_ns_ = steady_ns;
    if (change <= kOffsetSlackNs && change >= -kOffsetSlackNs) {
        offset_ns_ = offset;  // no set to speak of (or a step within the slack)
        return;
    }
    prev_offset_ns_ = offset_ns_;
    offset_ns_ = offset;
    prev_set_seen_ns_ = set_seen_ns_;
    set_seen_ns_ = steady_ns;
    settled_ = false;
    // A read under way began before the set: its drain settles nothing.
    drain_settles_ = !in_batch_;
}

bool StampMapper::Plausible(int64_t stamp_ns) const {
    const int64_t arrival = stamp_ns - offset_ns_ - offset_error_ns_ / 2;
    return arrival <= known_ns_ + kPlausibleAheadNs &&
           (last_arrival_ns_ == std::numeric_limits<int64_t>::min() ||
            arrival >= last_arrival_ns_ - kOrderSlackNs);
}

void StampMapper::BeginBatchUnclocked() {
    in_batch_ = true;
    unclocked_ = true;
    unplaced_ = 0;
}

bool StampMapper::BeginBatch(int64_t system_ns, int64_t steady_ns) {
    in_batch_ = true;
    unclocked_ = false;
    read_ns_ = steady_ns;
    known_ns_ = std::max(known_ns_, steady_ns);
    unplaced_ = 0;
    // System read first: system_ns - steady_ns is at most the real offset,
    // so a change over the error shows the upper bound kept below it
    // (unclocked stamps would map late), whatever its size.
    const int64_t change = system_ns - steady_ns - offset_ns_;
    const bool retry_loose = loose_ && steady_ns - loose_tried_ns_ >= kLooseRetryNs;
    if (retry_loose) {
        loose_tried_ns_ = steady_ns;
    }
    return retry_loose || change > offset_error_ns_ || change < -kOffsetSlackNs;
}

int64_t StampMapper::Map(int64_t stamp_ns) {
    if (unclocked_) {
        // Settled, the offset tight, and the batch's stamps all plausible
        // (Plausible): by the middle of the offset's interval, at most half
        // its error (kLooseGapNs / 2 at most) from the arrival either way.
        const int64_t arrival = stamp_ns - offset_ns_ - offset_error_ns_ / 2;
        last_arrival_ns_ = std::max(last_arrival_ns_, arrival);
        known_ns_ = std::max(known_ns_, arrival);
        return arrival;
    }
    // Never before the arrival; clamped to the read below.
    const int64_t by_current = stamp_ns - offset_ns_;
    const int64_t floor = last_arrival_ns_ == std::numeric_limits<int64_t>::min()
                              ? last_arrival_ns_
                              : last_arrival_ns_ - kOrderSlackNs;
    int64_t arrival = by_current;
    if (!settled_ || by_current > read_ns_ + kOffsetSlackNs || by_current < floor) {
        // Stamped after the last set (so after the set before it) or
        // before the last set (so not after it was seen).
        const int64_t by_previous = stamp_ns - prev_offset_ns_;
        const bool current_fits = by_current <= read_ns_ + kOffsetSlackNs && by_current >= floor &&
                                  by_current >= prev_set_seen_ns_ - kOffsetSlackNs;
        const bool previous_fits =
            by_previous <= std::min(read_ns_, set_seen_ns_) + kOffsetSlackNs &&
            by_previous >= floor;
        const int64_t apart = by_current - by_previous;
        const bool same = apart <= kOffsetSlackNs && apart >= -kOffsetSlackNs;
        if (current_fits && (!previous_fits || same)) {
            arrival = by_current;
        } else if (previous_fits && !current_fits) {
            arrival = by_previous;
        } else {
            ++unplaced_;
            return read_ns_;  // never before the arrival; not a bound for the next frame
        }
    }
    arrival = std::min(arrival, read_ns_);
    last_arrival_ns_ = std::max(last_arrival_ns_, arrival);
    return arrival;
}

void StampMapper::EndBatch(bool drained) {
    if (drained && drain_settles_) {
        settled_ = true;
    }
    in_batch_ = false;
    unclocked_ = false;
    drain_settles_ = true;
}

int FrameReader::Read(int fd, std::size_t max_frames, int flags) {
    return ReadBatch(fd, max_frames, flags, nullptr);
}

int FrameReader::ReadMapped(int fd, std::size_t max_frames, int flags, StampMapper& mapper) {
    return ReadBatch(fd, max_frames, flags, &mapper);
}

int FrameReader::ReadBatch(int fd, std::size_t max_frames, int flags, StampMapper* mapper) {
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
        const int err = errno;
        if (mapper != nullptr && err == EAGAIN) {
            mapper->EndBatch(true);  // nothing queued
        }
        return -err;
    }
    // First the bytes and stamps (the stamp in arrival_system_ns; kUnstamped
    // in arrival_steady_ns where the kernel gave none), then the times.
    constexpr int64_t kUnstamped = std::numeric_limits<int64_t>::min();
    bool clocks = mapper == nullptr || mapper->clocks_wanted();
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
        f.arrival_system_ns = stamp;
        f.arrival_steady_ns = stamped ? 0 : kUnstamped;
        clocks = clocks || !stamped || !mapper->Plausible(stamp);
        ++kept;
    }
    // One pair of clock readings per batch maps every kernel stamp onto the
    // steady clock: steady arrival = steady now - (system now - stamp), or
    // by the mapper's offset, which the pair checks; none when the mapper
    // finds every stamp plausible and no set pending.
    int64_t system_now = 0;
    int64_t steady_now = 0;
    if (clocks) {
        system_now = SystemClockNs();
        steady_now = SteadyClockNs();
        if (mapper != nullptr && mapper->BeginBatch(system_now, steady_now)) {
            int64_t system_ns = 0;
            int64_t steady_ns = 0;
            const int64_t gap_ns = StampMapper::ReadClocks(system_ns, steady_ns);
            mapper->Refresh(system_ns, steady_ns, gap_ns);
        }
    } else {
        mapper->BeginBatchUnclocked();
    }
    for (std::size_t i = 0; i < kept; ++i) {
        ReceivedFrame& f = frames_[i];
        const int64_t stamp = f.arrival_system_ns;
        if (f.arrival_steady_ns == kUnstamped) {
            f.arrival_system_ns = system_now;
            f.arrival_steady_ns = steady_now;
        } else if (mapper != nullptr) {
            f.arrival_steady_ns = mapper->Map(stamp);
        } else {
            // A stamp "in the future" (system clock stepped back since) maps to now.
            const int64_t age_ns = system_now > stamp ? system_now - stamp : 0;
            f.arrival_steady_ns = steady_now - age_ns;
        }
    }
    if (mapper != nullptr) {
        mapper->EndBatch(static_cast<std::size_t>(got) < n);
    }
    return static_cast<int>(kept);
}
