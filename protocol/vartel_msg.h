// Command types, the message record and the record <-> frame mapping.
//
// A frame on the bus is a SocketCAN `canfd_frame` (72 bytes): a 32-bit
// identifier in host order (bits 5-10 command type, bits 0-4 node), the
// length byte, flags, two reserved bytes and 64 data bytes. The payload
// length always comes from the command length table, never from the frame;
// a tag byte (`uuid`) follows every payload shorter than 64 bytes.
//
// No I/O here: the bus client (bus/vartel.h) reads and writes the frames.
// Everything in this header is safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "can_id.h"
#include "command_table.h"  // vartel_cmd_type_t, VARTEL_PAYLOAD_MEMBERS
#include "payloads.h"

// The node identifier that heartbeats and emergency stops address (every
// node takes frames sent to it); written in can_id.h.
constexpr uint8_t kVartelBroadcastNode = vartel_id::kBroadcastNode;

// Payload bytes of the message; the tag shares byte 28 with the 64-byte
// payloads (audio block, bootloader data), which carry no separate tag.
constexpr std::size_t kVartelPayloadBytes = 64;
constexpr std::size_t kVartelUuidPayloadOffset = 28;

// The host-side message: 82 bytes, packed, host byte order. Never sent
// whole; see EncodeFrame/DecodeFrame. A plain value: every hand-over copies.
// `timestamp_ns` and `index` are misaligned: read them by member or memcpy.
// The union holds the 4-aligned audio block at offset 18 on purpose; GCC's
// warning about that packing is silenced for this one definition.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpacked-not-aligned"
struct __attribute__((packed)) vartel_msg_t {
    vartel_cmd_type_t type;  // after a receive: identifier bits 5-10, named or not
    uint8_t dst_id;          // after a receive: identifier bits 0-4; unused on send
    int64_t timestamp_ns;    // receive: system clock, ns since the Unix epoch
    int64_t index;           // receive: steady clock, ns, read right after timestamp_ns
    union __attribute__((packed)) {
        uint8_t payload[kVartelPayloadBytes];  // the union as raw bytes
        struct __attribute__((packed)) {
            uint8_t payload_head_[kVartelUuidPayloadOffset];
            uint8_t uuid;  // request tag: payload byte 28
        };
        // audio_data is misaligned here: memcpy only.
#define VARTEL_DECLARE_MEMBER(member, type, record) type member;
        VARTEL_PAYLOAD_MEMBERS(VARTEL_DECLARE_MEMBER)
#undef VARTEL_DECLARE_MEMBER
    };
};
#pragma GCC diagnostic pop

static_assert(sizeof(vartel_cmd_type_t) == 1, "command type takes one byte");
static_assert(sizeof(vartel_msg_t) == 82 && alignof(vartel_msg_t) == 1, "message size");
VARTEL_ASSERT_OFFSET(vartel_msg_t, type, 0);
VARTEL_ASSERT_OFFSET(vartel_msg_t, dst_id, 1);
VARTEL_ASSERT_OFFSET(vartel_msg_t, timestamp_ns, 2);
VARTEL_ASSERT_OFFSET(vartel_msg_t, index, 10);
VARTEL_ASSERT_OFFSET(vartel_msg_t, payload, 18);
VARTEL_ASSERT_OFFSET(vartel_msg_t, uuid, 46);
VARTEL_ASSERT_OFFSET(vartel_msg_t, audio_data, 18);
VARTEL_ASSERT_OFFSET(vartel_msg_t, ack, 18);
constexpr std::size_t kVartelPayloadOffset = offsetof(vartel_msg_t, payload);

// ---------------------------------------------------------------------------
// Command length table: derived from the command table (command_table.h),
// which holds every assigned type with its payload length.

// Payload length of `type`, or 0 for a code the table does not hold (which
// is no error: such a message travels with the tag only). The lookup table
// is built on the first call, safely from any number of threads at once,
// and lives until the process ends.
uint8_t GetCmdLength(vartel_cmd_type_t type);

// ---------------------------------------------------------------------------
// Frame mapping.

constexpr std::size_t kCanFdFrameBytes = 72;       // struct canfd_frame
constexpr std::size_t kCanClassicFrameBytes = 16;  // struct can_frame
constexpr std::size_t kCanFrameDataOffset = 8;     // data start, both layouts
constexpr std::size_t kCanFrameLengthOffset = 4;

// Encoding rule: fills all 72 bytes of `frame`. Identifier = low 6 bits of
// msg.type above the low 5 bits of `node`; payload length from the table,
// then the tag unless the payload is 64 bytes. Reads only type, the payload
// and uuid of `msg`.
void EncodeFrame(const vartel_msg_t& msg, uint16_t node, uint8_t (&frame)[kCanFdFrameBytes]);

// Decoding rule: `frame` was zero-filled before the read that filled it
// (a classic 16-byte frame thus reads zeros in data bytes 8-63). Writes
// type, dst_id, the table's number of payload bytes and, below 64, the tag;
// every other byte of `msg` keeps its value. Never fails.
void DecodeFrame(const uint8_t (&frame)[kCanFdFrameBytes], vartel_msg_t& msg);
