// Which received frames a consumer takes: the identifier fields of our
// frames and the filter every consumer and request is given. No I/O and no
// state: FrameFilter is a plain value, copied into each consumer.
//
// Defined here, inline: the dispatcher tests every frame against every
// consumer's filter, and that loop inlines them.
//
// Threads: pure functions of their arguments; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

#include "bus/received_frame.h"
#include "protocol/can_id.h"

namespace vartel {

// The identifier as SocketCAN has it, flag bits included.
inline uint32_t FrameCanId(const ReceivedFrame& frame) {
    uint32_t id = 0;
    std::memcpy(&id, frame.bytes, sizeof id);
    return id;
}

// Ours: a standard 11-bit data frame (no extended, remote or error flag).
inline bool IsOurFrame(const ReceivedFrame& frame) {
    return (FrameCanId(frame) &
            (vartel_id::kEffFlag | vartel_id::kRtrFlag | vartel_id::kErrFlag)) == 0;
}

// The command type: identifier bits 5-10.
inline uint8_t FrameType(const ReceivedFrame& frame) {
    return static_cast<uint8_t>(vartel_id::TypeOf(FrameCanId(frame)));
}

// The node: identifier bits 0-4.
inline uint8_t FrameNode(const ReceivedFrame& frame) {
    return static_cast<uint8_t>(vartel_id::NodeOf(FrameCanId(frame)));
}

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

inline bool FrameFilter::Matches(const ReceivedFrame& frame) const {
    if (raw) {
        return true;
    }
    if (!IsOurFrame(frame) || frame.arrival_steady_ns < not_before_steady_ns) {
        return false;
    }
    const uint8_t type = FrameType(frame);
    if ((type_mask >> type & 1U) == 0 || (node_mask >> FrameNode(frame) & 1U) == 0) {
        return false;
    }
    const uint8_t* data = frame.bytes + kCanFrameDataOffset;  // the payload
    if ((tag_type_mask >> type & 1U) != 0) {
        const vartel_cmd_type_t t = static_cast<vartel_cmd_type_t>(type);
        const std::size_t length = GetCmdLength(t);
        if (length >= kVartelPayloadBytes || data[length] != tag) {
            return false;
        }
    }
    if ((index_type_mask >> type & 1U) != 0 && data[0] != index) {
        return false;
    }
    if (bootloader_answered >= 0 && type == BOOTLOADER_RESPONSE) {
        // Sub-type in byte 0, status bytes from byte 1: answered first.
        const uint8_t sub = data[0];
        if ((sub == ACK || sub == NACK) && data[1] != bootloader_answered) {
            return false;
        }
    }
    return true;
}

}  // namespace vartel
