// A received CAN frame as the host layer keeps it, and the clocks its
// arrival times are read from. No I/O here: the delivery logic
// (engine/consumer.h) works on these without a socket; bus/frame_reader.h
// fills them from one.
#pragma once

#include <cstdint>

#include "protocol/vartel_msg.h"

// One frame as read: the 72 bytes of a canfd_frame (a classic 16-byte
// can_frame is zero-filled to 72), its size on the wire interface as read
// (16 or 72) and when it arrived.
struct ReceivedFrame {
    uint8_t bytes[kCanFdFrameBytes];
    uint32_t read_bytes;        // what the kernel wrote: 16 (classic) or 72 (FD)
    int64_t arrival_system_ns;  // ns since the Unix epoch
    int64_t arrival_steady_ns;  // steady clock, same instant
};

// The system and steady clocks in ns.
int64_t SystemClockNs();
int64_t SteadyClockNs();

// Decodes a read frame into `msg`: arrival times into timestamp_ns and index,
// then the decoding rule (payload bytes the frame does not carry keep their
// value in `msg`).
void DecodeReceived(const ReceivedFrame& frame, vartel_msg_t& msg);
