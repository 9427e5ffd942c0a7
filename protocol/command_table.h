// The protocol description as data: every command type with its name, code,
// direction, tag and record, and every field of every record (byte offset,
// bit offset and width, kind). The length table, the Python enumeration and
// the simulator's node-sent list are derived from it; the decoders, the text
// and JSON forms and the Wireshark dissector read it. tests/cpp pins every
// entry against the records' real layouts (offsetof, sizeof, and for
// bit-fields the bits that move when the field is set through the record).
//
// Everything here is constant data with static storage duration: safe to
// read from any thread, never freed. No I/O.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vartel_msg.h"

enum class VartelFieldKind : uint8_t {
    kUnsigned,  // little-endian unsigned integer or bit-field
    kSigned,    // little-endian two's complement
    kFloat,     // IEEE 754 single precision, little-endian
    kBool,      // one bit (or byte): nonzero is true
    kEnum,      // unsigned value named by `enumeration`
    kBytes,     // opaque bytes, `count` of them
    kRecord,    // a nested record at byte_offset, laid out by `record`
};

struct VartelEnumValue {
    const char* name;
    uint8_t value;
};

struct VartelEnumDesc {
    const char* name;  // the C type name, e.g. "abs_or_rel_t"
    const VartelEnumValue* values;
    std::size_t value_count;
};

struct VartelRecordDesc;

// `when` of a field: shown always, or only when byte 0 of its record (the
// record's own `type` enumeration) holds a given value; kOtherwise marks the
// variant shown when no other variant's value matches.
constexpr int16_t kVartelAlways = -1;
constexpr int16_t kVartelOtherwise = -2;

struct VartelFieldDesc {
    const char* name;
    uint8_t byte_offset;  // from the first byte of the record
    uint8_t bit_offset;   // within that byte, bit 0 = value 0x01; 0 unless a bit-field
    uint16_t bit_width;   // of one element: 1-7 for bit-fields, else 8 * bytes
    uint8_t count;        // elements: 1, or the length of an array (magnitudes, bytes)
    VartelFieldKind kind;
    const VartelEnumDesc* enumeration;  // kEnum only
    const VartelRecordDesc* record;     // kRecord only
    int16_t when;
};

struct VartelRecordDesc {
    const char* name;  // the C type name (or a description where it has none)
    uint8_t size_bytes;
    const VartelFieldDesc* fields;
    std::size_t field_count;
};

enum class VartelDirection : uint8_t {
    kHostToNode,
    kNodeToHost,
};

struct VartelCommandDesc {
    vartel_cmd_type_t type;
    const char* name;  // the enumerator name
    VartelDirection direction;
    bool tagged;         // the tag byte carries a request tag (set or echoed)
    const char* member;  // payload union member, nullptr where there is none
    const VartelRecordDesc* record;
};

namespace vartel_table {

// ---------------------------------------------------------------------------
// Building blocks.

template <std::size_t N>
constexpr std::size_t CountOf(const VartelFieldDesc (&)[N]) {
    return N;
}
template <std::size_t N>
constexpr std::size_t CountOf(const VartelEnumValue (&)[N]) {
    return N;
}

// A whole-byte scalar of `bytes` bytes.
constexpr VartelFieldDesc Scalar(const char* name, uint8_t offset, uint8_t bytes,
                                 VartelFieldKind kind) {
    return {name,    offset,       0, static_cast<uint16_t>(8 * bytes), 1, kind, nullptr,
            nullptr, kVartelAlways};
}
constexpr VartelFieldDesc U8(const char* name, uint8_t offset) {
    return Scalar(name, offset, 1, VartelFieldKind::kUnsigned);
}
constexpr VartelFieldDesc U16(const char* name, uint8_t offset) {
    return Scalar(name, offset, 2, VartelFieldKind::kUnsigned);
}
constexpr VartelFieldDesc U32(const char* name, uint8_t offset) {
    return Scalar(name, offset, 4, VartelFieldKind::kUnsigned);
}
constexpr VartelFieldDesc F32(const char* name, uint8_t offset) {
    return Scalar(name, offset, 4, VartelFieldKind::kFloat);
}
// A bit-field of `width` bits from bit `bit` of byte `offset`.
constexpr VartelFieldDesc Bits(const char* name, uint8_t offset, uint8_t bit, uint8_t width,
                               VartelFieldKind kind = VartelFieldKind::kUnsigned,
                               const VartelEnumDesc* enumeration = nullptr) {
    return {name, offset, bit, width, 1, kind, enumeration, nullptr, kVartelAlways};
}
constexpr VartelFieldDesc Enum8(const char* name, uint8_t offset, const VartelEnumDesc& e) {
    return {name, offset, 0, 8, 1, VartelFieldKind::kEnum, &e, nullptr, kVartelAlways};
}
constexpr VartelFieldDesc Array(const char* name, uint8_t offset, uint8_t count,
                                uint8_t element_bytes, VartelFieldKind kind) {
    return {name,         offset, 0,       static_cast<uint16_t>(8 * element_bytes),
            count,        kind,   nullptr, nullptr,
            kVartelAlways};
}
constexpr VartelFieldDesc Nested(const char* name, uint8_t offset, const VartelRecordDesc& r,
                                 int16_t when) {
    return {name, offset, 0, 0, 1, VartelFieldKind::kRecord, nullptr, &r, when};
}

// ---------------------------------------------------------------------------
// Enumerations inside records.

inline constexpr VartelEnumValue kCfgTypeValues[] = {{"STEPPER", STEPPER}, {"SERVO", SERVO}};
inline constexpr VartelEnumDesc kCfgType = {"vartel_cfg_type_t", kCfgTypeValues,
                                            CountOf(kCfgTypeValues)};

inline constexpr VartelEnumValue kAbsOrRelValues[] = {{"ABSOLUTE", ABSOLUTE},
                                                      {"RELATIVE", RELATIVE}};
inline constexpr VartelEnumDesc kAbsOrRel = {"abs_or_rel_t", kAbsOrRelValues,
                                             CountOf(kAbsOrRelValues)};

inline constexpr VartelEnumValue kSubCommandValues[] = {
    {"VERSION", VERSION},   {"START", START}, {"END", END},   {"REBOOT", REBOOT},
    {"FINALIZE", FINALIZE}, {"ACK", ACK},     {"NACK", NACK},
};
inline constexpr VartelEnumDesc kSubCommand = {"vartel_bootloader_subcmd_t", kSubCommandValues,
                                               CountOf(kSubCommandValues)};

// ---------------------------------------------------------------------------
// Records. Field offsets count from the record's first byte.

constexpr auto kU = VartelFieldKind::kUnsigned;
constexpr auto kB = VartelFieldKind::kBool;

inline constexpr VartelFieldDesc kEstopFields[] = {Scalar("active", 0, 1, kB)};
inline constexpr VartelFieldDesc kHeartbeatFields[] = {U8("value", 0)};
inline constexpr VartelFieldDesc kStatusFields[] = {
    Bits("estop_active", 0, 0, 1),  Bits("limit_switch0", 0, 1, 1), Bits("limit_switch1", 0, 2, 1),
    Bits("limit_switch2", 0, 3, 1), Bits("button0", 0, 4, 1),       U8("stepper_status0", 2),
    U8("stepper_status1", 3),       U8("stepper_status2", 4),       U8("servo_status0", 5),
    U8("servo_status1", 6),         U8("servo_status2", 7),
};
inline constexpr VartelFieldDesc kMoveFields[] = {
    Bits("motor_id", 0, 0, 2),
    Bits("save", 0, 2, 1, kB),
    Bits("abs_or_rel", 0, 7, 1, VartelFieldKind::kEnum, &kAbsOrRel),
    F32("position", 1),
    F32("max_velocity", 5),
    F32("max_acceleration", 9),
};
inline constexpr VartelFieldDesc kAttachFields[] = {Bits("motor_id", 0, 0, 2)};
inline constexpr VartelFieldDesc kHomeFields[] = {Bits("motor_id", 0, 0, 7)};
inline constexpr VartelFieldDesc kStepperCfgFields[] = {
    Bits("motor_id", 0, 0, 2),    Bits("flip_limit_orientation", 0, 3, 1, kB),
    U16("microsteps", 1),         F32("steps_per_revolution", 3),
    F32("motor_max_velocity", 7), F32("motor_max_acceleration", 11),
    F32("homing_velocity", 15),
};
inline constexpr VartelFieldDesc kServoCfgFields[] = {
    Bits("motor_id", 0, 0, 2),      Bits("error", 0, 2, 1),
    F32("min_position", 3),         F32("max_position", 7),
    F32("min_pwm_duration_us", 11), F32("max_pwm_duration_us", 15),
    F32("motor_max_velocity", 19),  F32("motor_max_acceleration", 23),
};
inline constexpr VartelRecordDesc kStepperCfg = {"vartel_stepper_cfg_t", 19, kStepperCfgFields,
                                                 CountOf(kStepperCfgFields)};
inline constexpr VartelRecordDesc kServoCfg = {"vartel_servo_cfg_t", 27, kServoCfgFields,
                                               CountOf(kServoCfgFields)};
inline constexpr VartelFieldDesc kCfgFields[] = {
    Enum8("type", 0, kCfgType),
    Nested("stepper", 1, kStepperCfg, STEPPER),
    Nested("servo", 1, kServoCfg, SERVO),
};
inline constexpr VartelFieldDesc kStepperStatusFields[] = {
    U8("motor_id", 0),     U8("status", 1),    U8("homing_status", 2),
    U8("limit_switch", 3), F32("position", 4), F32("send_position", 8),
};
inline constexpr VartelFieldDesc kServoStatusFields[] = {
    U8("motor_id", 0),
    U8("status", 1),
    F32("position", 2),
};
inline constexpr VartelFieldDesc kDelayFields[] = {U16("delay", 0)};
inline constexpr VartelFieldDesc kAckFields[] = {Scalar("error", 0, 4, VartelFieldKind::kSigned)};

inline constexpr VartelFieldDesc kPressureFields[] = {U8("instance", 0), U32("pressure", 1)};
inline constexpr VartelFieldDesc kTempHumFields[] = {U8("instance", 0), U16("temperature", 1),
                                                     U16("humidity", 3)};
inline constexpr VartelFieldDesc kGpioReadFields[] = {U8("instance", 0), U32("state", 1)};
inline constexpr VartelFieldDesc kGpioWriteFields[] = {U8("instance", 0), U16("gpio_idx", 1),
                                                       Bits("state", 3, 0, 1, kB)};
inline constexpr VartelFieldDesc kToneFields[] = {U8("instance", 0), U16("frequency_hz", 1),
                                                  U16("duration_ms", 3)};
inline constexpr VartelFieldDesc kAnalogOutFields[] = {U8("instance", 0), U16("value_mv", 1)};
inline constexpr VartelFieldDesc kLoadCellReadFields[] = {U8("instance", 0), F32("load_mv", 1)};
inline constexpr VartelFieldDesc kLoadCellTareFields[] = {U8("instance", 0)};
inline constexpr VartelFieldDesc kRgbLedFields[] = {U8("red", 0), U8("green", 1), U8("blue", 2)};
inline constexpr VartelFieldDesc kDoorsFields[] = {
    Bits("door1", 0, 0, 1),
    Bits("door2", 0, 1, 1),
    Bits("door3", 0, 2, 1),
    Bits("ext_button", 0, 3, 1),
};

inline constexpr VartelFieldDesc kAudioCmdFields[] = {U32("stream_id", 0)};
inline constexpr VartelFieldDesc kAudioDataFields[] = {
    Array("magnitudes", 0, 16, 4, VartelFieldKind::kFloat)};
inline constexpr VartelFieldDesc kBootCmdFields[] = {Enum8("type", 0, kSubCommand)};
inline constexpr VartelFieldDesc kBootVersionFields[] = {
    U8("running_version_major", 0), U8("running_version_minor", 1), U8("running_version_patch", 2),
    U8("slot1_version_major", 3),   U8("slot1_version_minor", 4),   U8("slot1_version_patch", 5),
};
inline constexpr VartelRecordDesc kBootVersion = {"vartel_cmd_bootloader_version_t", 6,
                                                  kBootVersionFields, CountOf(kBootVersionFields)};
inline constexpr VartelFieldDesc kBootStatusFields[] = {
    Array("bytes", 0, 5, 1, VartelFieldKind::kBytes)};
inline constexpr VartelRecordDesc kBootStatus = {"vartel_cmd_bootloader_status_t", 5,
                                                 kBootStatusFields, CountOf(kBootStatusFields)};
inline constexpr VartelFieldDesc kBootResponseFields[] = {
    Enum8("type", 0, kSubCommand),
    Nested("version", 1, kBootVersion, VERSION),
    Nested("status", 1, kBootStatus, kVartelOtherwise),
};
inline constexpr VartelFieldDesc kBootDataFields[] = {
    Array("data", 0, 64, 1, VartelFieldKind::kBytes)};

#define VARTEL_RECORD(var, cname, size, fields)                   \
    inline constexpr VartelRecordDesc var = {cname, size, fields, \
                                             sizeof(fields) / sizeof(fields[0])}

VARTEL_RECORD(kEstop, "vartel_cmd_estop_t", 1, kEstopFields);
VARTEL_RECORD(kHeartbeat, "vartel_cmd_heartbeat_t", 1, kHeartbeatFields);
VARTEL_RECORD(kStatus, "vartel_cmd_status_t", 8, kStatusFields);
VARTEL_RECORD(kMove, "vartel_cmd_stepper_move_t", 13, kMoveFields);
VARTEL_RECORD(kAttach, "servo attach/detach byte", 1, kAttachFields);
VARTEL_RECORD(kHome, "vartel_cmd_stepper_home_t", 1, kHomeFields);
VARTEL_RECORD(kCfg, "vartel_cmd_cfg_t", 28, kCfgFields);
VARTEL_RECORD(kStepperStatus, "vartel_cmd_stepper_status_t", 12, kStepperStatusFields);
VARTEL_RECORD(kServoStatus, "vartel_cmd_servo_status_t", 6, kServoStatusFields);
VARTEL_RECORD(kDelay, "vartel_cmd_delay_t", 2, kDelayFields);
VARTEL_RECORD(kAck, "vartel_rsp_ack_t", 4, kAckFields);
VARTEL_RECORD(kPressure, "vartel_cmd_pressure_read_t", 5, kPressureFields);
VARTEL_RECORD(kTempHum, "vartel_cmd_temp_hum_read_t", 5, kTempHumFields);
VARTEL_RECORD(kGpioRead, "vartel_cmd_gpio_read_t", 5, kGpioReadFields);
VARTEL_RECORD(kGpioWrite, "vartel_cmd_gpio_write_t", 4, kGpioWriteFields);
VARTEL_RECORD(kTone, "vartel_cmd_tone_t", 5, kToneFields);
VARTEL_RECORD(kAnalogOut, "vartel_cmd_analog_out_t", 3, kAnalogOutFields);
VARTEL_RECORD(kLoadCellRead, "vartel_cmd_load_cell_read_t", 5, kLoadCellReadFields);
VARTEL_RECORD(kLoadCellTare, "vartel_cmd_load_cell_tare_t", 1, kLoadCellTareFields);
VARTEL_RECORD(kRgbLed, "vartel_cmd_rgb_led_t", 3, kRgbLedFields);
VARTEL_RECORD(kDoors, "vartel_cmd_door_closed_t", 1, kDoorsFields);
VARTEL_RECORD(kAudioCmd, "vartel_cmd_audio_data_cmd_t", 4, kAudioCmdFields);
VARTEL_RECORD(kAudioData, "vartel_cmd_audio_data_t", 64, kAudioDataFields);
VARTEL_RECORD(kBootCmd, "vartel_cmd_bootloader_command_t", 1, kBootCmdFields);
VARTEL_RECORD(kBootResponse, "vartel_cmd_bootloader_response_t", 7, kBootResponseFields);
VARTEL_RECORD(kBootData, "vartel_cmd_bootloader_data_t", 64, kBootDataFields);
#undef VARTEL_RECORD
// One byte with no field (zero-length arrays are not C++).
inline constexpr VartelRecordDesc kFixedXyz = {"vartel_cmd_fixed_xyz", 1, nullptr, 0};

constexpr auto kOut = VartelDirection::kHostToNode;
constexpr auto kIn = VartelDirection::kNodeToHost;

}  // namespace vartel_table

// ---------------------------------------------------------------------------
// The command types, in the order in which the Python enumeration
// `VartelCmdType` registers them (that order is part of its interface).

inline constexpr VartelCommandDesc kVartelCommands[] = {
    // clang-format off
    // type                        name                          dir                tagged member               record
    {ESTOP,                      "ESTOP",                      vartel_table::kOut, false, "estop",              &vartel_table::kEstop},
    {HEARTBEAT,                  "HEARTBEAT",                  vartel_table::kOut, false, "heartbeat",          &vartel_table::kHeartbeat},
    {STATUS,                     "STATUS",                     vartel_table::kIn,  false, "status",             &vartel_table::kStatus},
    {STEPPER_MOVE,               "STEPPER_MOVE",               vartel_table::kOut, true,  "stepper_move",       &vartel_table::kMove},
    {SERVO_MOVE,                 "SERVO_MOVE",                 vartel_table::kOut, true,  "servo_move",         &vartel_table::kMove},
    {SERVO_ATTACH,               "SERVO_ATTACH",               vartel_table::kOut, false, nullptr,              &vartel_table::kAttach},
    {SERVO_DETACH,               "SERVO_DETACH",               vartel_table::kOut, false, nullptr,              &vartel_table::kAttach},
    {STEPPER_HOME,               "STEPPER_HOME",               vartel_table::kOut, true,  "stepper_home",       &vartel_table::kHome},
    {CFG_WRITE,                  "CFG_WRITE",                  vartel_table::kOut, true,  "cfg_write",          &vartel_table::kCfg},
    {CFG_READ,                   "CFG_READ",                   vartel_table::kOut, true,  "cfg_read",           &vartel_table::kCfg},
    {CFG_RESPONSE,               "CFG_RESPONSE",               vartel_table::kIn,  true,  "cfg_response",       &vartel_table::kCfg},
    {STEPPER_STATUS,             "STEPPER_STATUS",             vartel_table::kIn,  false, "stepper_status",     &vartel_table::kStepperStatus},
    {SERVO_STATUS,               "SERVO_STATUS",               vartel_table::kIn,  false, "servo_status",       &vartel_table::kServoStatus},
    {PRESSURE_READ,              "PRESSURE_READ",              vartel_table::kIn,  false, "pressure_read",      &vartel_table::kPressure},
    {TEMP_HUM_READ,              "TEMP_HUM_READ",              vartel_table::kIn,  false, "temp_hum_read",      &vartel_table::kTempHum},
    {GPIO_READ,                  "GPIO_READ",                  vartel_table::kIn,  false, "gpio_read",          &vartel_table::kGpioRead},
    {GPIO_WRITE,                 "GPIO_WRITE",                 vartel_table::kOut, true,  "gpio_write",         &vartel_table::kGpioWrite},
    {TONE,                       "TONE",                       vartel_table::kOut, true,  "tone",               &vartel_table::kTone},
    {ANALOG_OUT,                 "ANALOG_OUT",                 vartel_table::kOut, true,  "analog_out",         &vartel_table::kAnalogOut},
    {LOAD_CELL_READ,             "LOAD_CELL_READ",             vartel_table::kIn,  false, "load_cell_read",     &vartel_table::kLoadCellRead},
    {LOAD_CELL_TARE,             "LOAD_CELL_TARE",             vartel_table::kOut, true,  "load_cell_tare",     &vartel_table::kLoadCellTare},
    {RGB_LED,                    "RGB_LED",                    vartel_table::kOut, true,  "rgb_led",            &vartel_table::kRgbLed},
    {DOOR_SENSOR,                "DOOR_SENSOR",                vartel_table::kIn,  false, "doors",              &vartel_table::kDoors},
    {AUDIO_MAGNITUDE_DATA_BEGIN, "AUDIO_MAGNITUDE_DATA_BEGIN", vartel_table::kIn,  false, "audio_data_cmd",     &vartel_table::kAudioCmd},
    {AUDIO_MAGNITUDE_DATA_CONT,  "AUDIO_MAGNITUDE_DATA_CONT",  vartel_table::kIn,  false, "audio_data",         &vartel_table::kAudioData},
    {AUDIO_MAGNITUDE_DATA_END,   "AUDIO_MAGNITUDE_DATA_END",   vartel_table::kIn,  false, "audio_data_cmd",     &vartel_table::kAudioCmd},
    {BOOTLOADER_COMMAND,         "BOOTLOADER_COMMAND",         vartel_table::kOut, false, "bootloader_command", &vartel_table::kBootCmd},
    {BOOTLOADER_RESPONSE,        "BOOTLOADER_RESPONSE",        vartel_table::kIn,  false, "bootloader_response",&vartel_table::kBootResponse},
    {BOOTLOADER_DATA,            "BOOTLOADER_DATA",            vartel_table::kOut, false, "bootloader_data",    &vartel_table::kBootData},
    {DELAY,                      "DELAY",                      vartel_table::kOut, true,  "delay",              &vartel_table::kDelay},
    {FIXED_XYZ,                  "FIXED_XYZ",                  vartel_table::kOut, true,  "fixed_xyz",          &vartel_table::kFixedXyz},
    {ACKNOWLEDGE,                "ACKNOWLEDGE",                vartel_table::kIn,  true,  "ack",                &vartel_table::kAck},
    // clang-format on
};
constexpr std::size_t kVartelCommandCount = sizeof(kVartelCommands) / sizeof(kVartelCommands[0]);
static_assert(kVartelCommandCount == 32, "exactly 32 assigned command types");

// Payload bytes of a command: its record's size.
constexpr uint8_t VartelPayloadLength(const VartelCommandDesc& c) { return c.record->size_bytes; }

// Every enumeration that records use, for the Python table and the dissector.
inline constexpr const VartelEnumDesc* kVartelEnums[] = {
    &vartel_table::kCfgType, &vartel_table::kAbsOrRel, &vartel_table::kSubCommand};

// The entry of `type` (all 8 bits compared), or nullptr for a code the
// table does not hold.
const VartelCommandDesc* FindVartelCommand(vartel_cmd_type_t type);

// The enumerator name of `type`, or nullptr for an unassigned code.
const char* VartelCommandName(vartel_cmd_type_t type);

// ---------------------------------------------------------------------------
// Is a received CAN frame one of ours? The decoding rule itself never
// fails (it takes any frame); this check is what the tools apply first so
// that foreign traffic is reported instead of decoded as garbage.

enum class VartelFrameVerdict : uint8_t {
    kOurs,
    kExtendedId,      // 29-bit identifier: our identifiers are 11 bits
    kRemoteFrame,     // RTR: carries no data
    kErrorFrame,      // the controller's error report
    kUnassignedType,  // identifier bits 5-10 name no command type
    kTooShort,        // fewer data bytes than payload + tag
    kTooLong,         // more than payload + tag, rounded up to a CAN FD length
};

// `can_id` as SocketCAN gives it (with CAN_EFF_FLAG 0x80000000,
// CAN_RTR_FLAG 0x40000000, CAN_ERR_FLAG 0x20000000); `data_bytes` the frame's
// data length. A sender writes payload + tag (64 without tag); a controller
// may pad that to the next CAN FD length (12, 16, 20, 24, 32, 48, 64), and a
// classic frame of up to 8 bytes carries the same.
VartelFrameVerdict CheckVartelFrame(uint32_t can_id, std::size_t data_bytes);

// A short English reason for a verdict ("" for kOurs).
const char* VartelFrameVerdictText(VartelFrameVerdict verdict);

// The smallest CAN FD data length that holds `bytes` (0-64); 64 above that.
uint8_t CanFdPaddedLength(std::size_t bytes);
