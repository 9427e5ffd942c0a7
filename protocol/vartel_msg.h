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

#include "payloads.h"

// Low 6 bits travel on the bus. Codes 21, 31-47 and 49-62 are unassigned.
enum vartel_cmd_type_t : uint8_t {
    ESTOP = 0,
    STATUS = 1,
    STEPPER_MOVE = 2,
    SERVO_MOVE = 3,
    STEPPER_HOME = 4,
    CFG_WRITE = 5,
    CFG_READ = 6,
    CFG_RESPONSE = 7,
    PRESSURE_READ = 8,
    TEMP_HUM_READ = 9,
    GPIO_READ = 10,
    GPIO_WRITE = 11,
    TONE = 12,
    ANALOG_OUT = 13,
    LOAD_CELL_READ = 14,
    DOOR_SENSOR = 15,
    AUDIO_MAGNITUDE_DATA_BEGIN = 16,
    AUDIO_MAGNITUDE_DATA_CONT = 17,
    AUDIO_MAGNITUDE_DATA_END = 18,
    RGB_LED = 19,
    LOAD_CELL_TARE = 20,
    STEPPER_STATUS = 22,
    SERVO_STATUS = 23,
    BOOTLOADER_COMMAND = 24,
    BOOTLOADER_RESPONSE = 25,
    BOOTLOADER_DATA = 26,
    DELAY = 27,
    FIXED_XYZ = 28,
    SERVO_ATTACH = 29,
    SERVO_DETACH = 30,
    ACKNOWLEDGE = 48,
    HEARTBEAT = 63,
};

// The node identifier that heartbeats and emergency stops address.
constexpr uint8_t kVartelBroadcastNode = 31;

// Payload bytes of the message; the tag shares byte 28 with the 64-byte
// payloads (audio block, bootloader data), which carry no separate tag.
constexpr std::size_t kVartelPayloadBytes = 64;
constexpr std::size_t kVartelUuidPayloadOffset = 28;

// The payload union members, in declaration order, which is also the order
// of the Python payload properties. Each is (member, record type); the
// command table (command_table.h) names the member of every command type.
#define VARTEL_PAYLOAD_MEMBERS(X)                            \
    X(estop, vartel_cmd_estop_t)                             \
    X(status, vartel_cmd_status_t)                           \
    X(heartbeat, vartel_cmd_heartbeat_t)                     \
    X(stepper_move, vartel_cmd_stepper_move_t)               \
    X(servo_move, vartel_cmd_stepper_move_t)                 \
    X(stepper_home, vartel_cmd_stepper_home_t)               \
    X(cfg_response, vartel_cmd_cfg_t)                        \
    X(cfg_read, vartel_cmd_cfg_t)                            \
    X(cfg_write, vartel_cmd_cfg_t)                           \
    X(stepper_status, vartel_cmd_stepper_status_t)           \
    X(servo_status, vartel_cmd_servo_status_t)               \
    X(pressure_read, vartel_cmd_pressure_read_t)             \
    X(temp_hum_read, vartel_cmd_temp_hum_read_t)             \
    X(gpio_read, vartel_cmd_gpio_read_t)                     \
    X(gpio_write, vartel_cmd_gpio_write_t)                   \
    X(tone, vartel_cmd_tone_t)                               \
    X(analog_out, vartel_cmd_analog_out_t)                   \
    X(load_cell_read, vartel_cmd_load_cell_read_t)           \
    X(load_cell_tare, vartel_cmd_load_cell_tare_t)           \
    X(rgb_led, vartel_cmd_rgb_led_t)                         \
    X(doors, vartel_cmd_door_closed_t)                       \
    X(audio_data_cmd, vartel_cmd_audio_data_cmd_t)           \
    X(audio_data, vartel_cmd_audio_data_t)                   \
    X(bootloader_command, vartel_cmd_bootloader_command_t)   \
    X(bootloader_response, vartel_cmd_bootloader_response_t) \
    X(bootloader_data, vartel_cmd_bootloader_data_t)         \
    X(delay, vartel_cmd_delay_t)                             \
    X(fixed_xyz, vartel_cmd_fixed_xyz)                       \
    X(ack, vartel_rsp_ack_t)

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
#define VARTEL_DECLARE_MEMBER(member, type) type member;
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
// which holds exactly the 32 assigned types with their payload lengths.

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
