#include "vartel_msg.h"

#include <linux/can.h>  // constants and frame layouts only: no I/O here

#include <array>
#include <cstddef>
#include <cstring>

#include "can_id.h"
#include "command_table.h"

// can_id.h and this header write SocketCAN's numbers without including the
// kernel's header; here both are tied to it.
static_assert(vartel_id::kEffFlag == CAN_EFF_FLAG, "CAN_EFF_FLAG");
static_assert(vartel_id::kRtrFlag == CAN_RTR_FLAG, "CAN_RTR_FLAG");
static_assert(vartel_id::kErrFlag == CAN_ERR_FLAG, "CAN_ERR_FLAG");
static_assert(vartel_id::kEffMask == CAN_EFF_MASK, "CAN_EFF_MASK");
static_assert(vartel_id::kSffMask == CAN_SFF_MASK, "CAN_SFF_MASK");
static_assert(vartel_id::kFdBrs == CANFD_BRS, "CANFD_BRS");
static_assert(vartel_id::kFdEsi == CANFD_ESI, "CANFD_ESI");
#ifdef CANFD_FDF  // kernel headers from Linux 5.14 on
static_assert(vartel_id::kFdFdf == CANFD_FDF, "CANFD_FDF");
#endif
static_assert(kCanFdFrameBytes == CANFD_MTU && kCanFdFrameBytes == sizeof(canfd_frame),
              "struct canfd_frame");
static_assert(kCanClassicFrameBytes == CAN_MTU && kCanClassicFrameBytes == sizeof(can_frame),
              "struct can_frame");
static_assert(kCanFrameDataOffset == offsetof(canfd_frame, data) &&
                  kCanFrameDataOffset == offsetof(can_frame, data),
              "data offset");
static_assert(kCanFrameLengthOffset == offsetof(canfd_frame, len), "length offset");
static_assert(vartel_id::kClassicMaxLength == CAN_MAX_DLEN, "the longest classic frame");
static_assert(vartel_id::kFdMaxLength == CANFD_MAX_DLEN, "the longest CAN FD frame");
static_assert(kVartelPayloadBytes == CANFD_MAX_DLEN, "a payload fills a CAN FD frame");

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
