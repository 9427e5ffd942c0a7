// The CAN identifier of a protocol frame, the flag bits that the kernel
// keeps in the same 32-bit word, the CAN FD frame's flags and its data
// lengths. The only place these numbers are written: the frame codec, the
// command table, the host layer's kernel filters and dispatcher and the
// simulator read them here; the Python package reads them through the host
// module (vartel._native, python/host/wire_bind.cpp; vartel/wire.py).
//
// A protocol frame has an 11-bit standard identifier: the command type's low
// six bits above the node's five bits. No I/O and no system header here, so
// that the wire model builds anywhere (the fuzzers, other tools); the
// SocketCAN values (linux/can.h) are checked against that header in
// protocol/vartel_msg.cpp, the frame codec, which every build compiles.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vartel_id {

constexpr uint32_t kTypeShift = 5;
constexpr uint32_t kTypeBits = 0x3F;  // after the shift
constexpr uint32_t kNodeBits = 0x1F;
constexpr uint32_t kTypeField = kTypeBits << kTypeShift;  // in the identifier
constexpr uint32_t kNodeField = kNodeBits;
constexpr uint32_t kTypeCount = kTypeBits + 1;  // codes on the wire
constexpr uint32_t kNodeCount = kNodeBits + 1;
constexpr uint8_t kBroadcastNode = 31;  // every node takes frames sent to it

// SocketCAN's flags in can_id, and CAN FD's in the frame's flags byte.
constexpr uint32_t kEffFlag = 0x80000000u;  // extended (29-bit) identifier
constexpr uint32_t kRtrFlag = 0x40000000u;  // remote request
constexpr uint32_t kErrFlag = 0x20000000u;  // error frame
constexpr uint8_t kFdBrs = 0x01;            // bit rate switch
constexpr uint8_t kFdEsi = 0x02;            // error state indicator
constexpr uint8_t kFdFdf = 0x04;            // set on every CAN FD frame received
constexpr uint32_t kEffMask = 0x1FFFFFFFu;  // the bits of an extended identifier
constexpr uint32_t kSffMask = 0x7FFu;       // the bits of a standard identifier

// Data lengths: a classic frame carries 0 to kClassicMaxLength bytes, each
// also a CAN FD length; the CAN FD lengths above it follow. A controller
// pads a frame to the next of them.
constexpr uint8_t kClassicMaxLength = 8;
constexpr uint8_t kFdLengthsAbove8[] = {12, 16, 20, 24, 32, 48, 64};
constexpr std::size_t kFdLengthsAbove8Count = sizeof kFdLengthsAbove8;
constexpr uint8_t kFdMaxLength = kFdLengthsAbove8[kFdLengthsAbove8Count - 1];

constexpr uint32_t CanId(uint32_t type, uint32_t node) {
    return ((type & kTypeBits) << kTypeShift) | (node & kNodeBits);
}
constexpr uint32_t TypeOf(uint32_t can_id) { return (can_id >> kTypeShift) & kTypeBits; }
constexpr uint32_t NodeOf(uint32_t can_id) { return can_id & kNodeBits; }

static_assert(CanId(2, 3) == 0x043, "STEPPER_MOVE to node 3");
static_assert(TypeOf(0x7FF) == 63 && NodeOf(0x7FF) == 31, "all 11 bits used");
static_assert((kTypeField | kNodeField) == kSffMask, "a protocol identifier is a standard one");
static_assert(kBroadcastNode == kNodeBits, "the broadcast node is the highest node id");

}  // namespace vartel_id
