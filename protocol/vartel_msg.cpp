#include "vartel_msg.h"

#include <array>
#include <cstring>

#include "can_id.h"
#include "command_table.h"

namespace {

// 256 entries so that every byte value is a valid index; unassigned codes
// (and every code above 63) hold 0.
using LengthTable = std::array<uint8_t, 256>;

const LengthTable& Lengths() {
    // A function-local static is initialised exactly once, and concurrent
    // first callers wait for it.
    static const LengthTable table = [] {
        LengthTable t{};
        for (const VartelCommandDesc& c : kVartelCommands) {
            t[c.type] = VartelPayloadLength(c);
        }
        return t;
    }();
    return table;
}

}  // namespace

uint8_t GetCmdLength(vartel_cmd_type_t type) { return Lengths()[type]; }

void EncodeFrame(const vartel_msg_t& msg, uint16_t node, uint8_t (&frame)[kCanFdFrameBytes]) {
    std::memset(frame, 0, sizeof frame);
    const std::size_t length = GetCmdLength(msg.type);
    const uint32_t id = vartel_id::CanId(msg.type, node);
    std::memcpy(frame, &id, sizeof id);
    uint8_t* data = frame + kCanFrameDataOffset;
    std::memcpy(data, msg.payload, length);
    if (length < kVartelPayloadBytes) {
        data[length] = msg.uuid;
        frame[kCanFrameLengthOffset] = static_cast<uint8_t>(length + 1);
    } else {
        frame[kCanFrameLengthOffset] = static_cast<uint8_t>(kVartelPayloadBytes);
    }
}

void DecodeFrame(const uint8_t (&frame)[kCanFdFrameBytes], vartel_msg_t& msg) {
    uint32_t id = 0;
    std::memcpy(&id, frame, sizeof id);
    msg.dst_id = static_cast<uint8_t>(vartel_id::NodeOf(id));
    msg.type = static_cast<vartel_cmd_type_t>(vartel_id::TypeOf(id));
    const std::size_t length = GetCmdLength(msg.type);
    const uint8_t* data = frame + kCanFrameDataOffset;
    std::memcpy(msg.payload, data, length);
    if (length < kVartelPayloadBytes) {
        msg.uuid = data[length];
    }
}
