/*
 * Decides whether a consumer takes a received frame, by decoding the identifier at the start of
 * the frame's bytes and then comparing payload bytes. Matches runs the identifier tests first and
 * rejects at the first one that fails.
 */
#include "engine/frame_filter.h"

#include <cstring>

#include "protocol/can_id.h"

namespace vartel {

namespace {

constexpr uint8_t kBootloaderResponse = BOOTLOADER_RESPONSE;
constexpr std::size_t kPayloadInData = 0;  // payload starts at data byte 0

}  // namespace

uint32_t FrameCanId(const ReceivedFrame& frame) {
    uint32_t id = 0;
    std::memcpy(&id, frame.bytes, sizeof id);
    return id;
}

bool IsOurFrame(const ReceivedFrame& frame) {
    return (FrameCanId(frame) &
            (vartel_id::kEffFlag | vartel_id::kRtrFlag | vartel_id::kErrFlag)) == 0;
}

uint8_t FrameType(const ReceivedFrame& frame) {
    return static_cast<uint8_t>(vartel_id::TypeOf(FrameCanId(frame)));
}

uint8_t FrameNode(const ReceivedFrame& frame) {
    return static_cast<uint8_t>(vartel_id::NodeOf(FrameCanId(frame)));
}

bool FrameFilter::Matches(const ReceivedFrame& frame) const {
    if (raw) {
        return true;
    }
    // A frame that arrived exactly at the limit is still taken.
    if (!IsOurFrame(frame) || frame.arrival_steady_ns < not_before_steady_ns) {
        return false;
    }
    const uint8_t type = FrameType(frame);
    // The shift binds before the &, so type 5 tests bit 5: a type_mask of 0x20 takes it and 0x10
    // does not.
    if ((type_mask >> type & 1U) == 0 || (node_mask >> FrameNode(frame) & 1U) == 0) {
        return false;
    }
    const uint8_t* data = frame.bytes + kCanFrameDataOffset + kPayloadInData;
    if ((tag_type_mask >> type & 1U) != 0) {
        const vartel_cmd_type_t t = static_cast<vartel_cmd_type_t>(type);
        const std::size_t length = GetCmdLength(t);
        // The tag sits right after the command's own bytes, at data[3] for a length of 3; a
        // command that fills the payload has no room for one and never matches.
        if (length >= kVartelPayloadBytes || data[length] != tag) {
            return false;
        }
    }
    if ((index_type_mask >> type & 1U) != 0 && data[0] != index) {
        return false;
    }
    if (bootloader_answered >= 0 && type == kBootloaderResponse) {
        // Sub-type in byte 0, status bytes from byte 1: answered first.
        const uint8_t sub = data[0];
        // Other sub-types pass whatever their status byte holds.
        if ((sub == ACK || sub == NACK) && data[1] != bootloader_answered) {
            return false;
        }
    }
    return true;
}

}  // namespace vartel
