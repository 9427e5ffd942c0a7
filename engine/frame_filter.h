// Which received frames a consumer takes: the identifier fields of our
// frames and the filter every consumer and request is given. No I/O and no
// state: FrameFilter is a plain value, copied into each consumer.
//
// Threads: pure functions of their arguments; safe from any thread.
#pragma once

#include <cstdint>
#include <limits>

#include "bus/received_frame.h"

namespace vartel {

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

}  // namespace vartel
