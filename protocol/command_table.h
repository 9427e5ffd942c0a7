// The protocol description as data: every command type with its name, code,
// direction, tag and record, and every field of every record (byte offset,
// bit offset and width, kind). Everything else is derived from it: the
// command type enumeration and the payload union (vartel_msg.h), the length
// table, the Python enumeration, payload properties and plain record classes,
// the type stubs and the Wireshark dissector (tools/regen), the simulator's
// node-sent list; the decoders and the text and JSON forms read it.
// tests/cpp pins every entry against the records' real layouts (offsetof,
// sizeof, and for bit-fields the bits that move when the field is set
// through the record).
//
// A new command type: its record in payloads.h, its fields and row here (and
// its payload member, if it has one), then tools/regen and its tests.
//
// Everything here is constant data with static storage duration: safe to
// read from any thread, never freed. No I/O.
#pragma once

#include <cstddef>
#include <cstdint>

#include "payloads.h"

// ---------------------------------------------------------------------------
// The command types, in the order in which the Python enumeration
// `VartelCmdType` registers them (that order is part of its interface).
// Columns: enumerator, code (low 6 bits travel on the bus), direction,
// tagged (the tag byte carries a request tag, set or echoed), payload union
// member (empty where there is none), record (below).
// A code not listed is unassigned: it travels with the tag only.

// clang-format off
#define VARTEL_COMMANDS(X)                                                                         \
    X(ESTOP,                      0,  kOut, false, estop,               kEstop)                     \
    X(HEARTBEAT,                  63, kOut, false, heartbeat,           kHeartbeat)                 \
    X(STATUS,                     1,  kIn,  false, status,              kStatus)                    \
    X(STEPPER_MOVE,               2,  kOut, true,  stepper_move,        kMove)                      \
    X(SERVO_MOVE,                 3,  kOut, true,  servo_move,          kMove)                      \
    X(SERVO_ATTACH,               29, kOut, false, ,                    kAttach)                    \
    X(SERVO_DETACH,               30, kOut, false, ,                    kAttach)                    \
    X(STEPPER_HOME,               4,  kOut, true,  stepper_home,        kHome)                      \
    X(CFG_WRITE,                  5,  kOut, true,  cfg_write,           kCfg)                       \
    X(CFG_READ,                   6,  kOut, true,  cfg_read,            kCfg)                       \
    X(CFG_RESPONSE,               7,  kIn,  true,  cfg_response,        kCfg)                       \
    X(STEPPER_STATUS,             22, kIn,  false, stepper_status,      kStepperStatus)             \
    X(SERVO_STATUS,               23, kIn,  false, servo_status,        kServoStatus)               \
    X(PRESSURE_READ,              8,  kIn,  false, pressure_read,       kPressure)                  \
    X(TEMP_HUM_READ,              9,  kIn,  false, temp_hum_read,       kTempHum)                   \
    X(GPIO_READ,                  10, kIn,  false, gpio_read,           kGpioRead)                  \
    X(GPIO_WRITE,                 11, kOut, true,  gpio_write,          kGpioWrite)                 \
    X(TONE,                       12, kOut, true,  tone,                kTone)                      \
    X(ANALOG_OUT,                 13, kOut, true,  analog_out,          kAnalogOut)                 \
    X(LOAD_CELL_READ,             14, kIn,  false, load_cell_read,      kLoadCellRead)              \
    X(LOAD_CELL_TARE,             20, kOut, true,  load_cell_tare,      kLoadCellTare)              \
    X(RGB_LED,                    19, kOut, true,  rgb_led,             kRgbLed)                    \
    X(DOOR_SENSOR,                15, kIn,  false, doors,               kDoors)                     \
    X(AUDIO_MAGNITUDE_DATA_BEGIN, 16, kIn,  false, audio_data_cmd,      kAudioCmd)                  \
    X(AUDIO_MAGNITUDE_DATA_CONT,  17, kIn,  false, audio_data,          kAudioData)                 \
    X(AUDIO_MAGNITUDE_DATA_END,   18, kIn,  false, audio_data_cmd,      kAudioCmd)                  \
    X(BOOTLOADER_COMMAND,         24, kOut, false, bootloader_command,  kBootCmd)                   \
    X(BOOTLOADER_RESPONSE,        25, kIn,  false, bootloader_response, kBootResponse)              \
    X(BOOTLOADER_DATA,            26, kOut, false, bootloader_data,     kBootData)                  \
    X(DELAY,                      27, kOut, true,  delay,               kDelay)                     \
    X(FIXED_XYZ,                  28, kOut, true,  fixed_xyz,           kFixedXyz)                  \
    X(ACKNOWLEDGE,                48, kIn,  true,  ack,                 kAck)
// clang-format on

#define VARTEL_ENUMERATOR(name, code, ...) name = code,
enum vartel_cmd_type_t : uint8_t { VARTEL_COMMANDS(VARTEL_ENUMERATOR) };
#undef VARTEL_ENUMERATOR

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
    const char* name;         // the C type name (or a description where it has none)
    const char* python_name;  // its class in `vavazuve`, nullptr where it has none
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
inline constexpr VartelRecordDesc kStepperCfg = {"vartel_stepper_cfg_t", "VartelCfgMsg.StepperCfg",
                                                 19, kStepperCfgFields, CountOf(kStepperCfgFields)};
inline constexpr VartelRecordDesc kServoCfg = {"vartel_servo_cfg_t", "VartelCfgMsg.ServoCfg", 27,
                                               kServoCfgFields, CountOf(kServoCfgFields)};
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
inline constexpr VartelRecordDesc kBootVersion = {"vartel_cmd_bootloader_version_t",
                                                  "BootloaderVersion", 6, kBootVersionFields,
                                                  CountOf(kBootVersionFields)};
inline constexpr VartelFieldDesc kBootStatusFields[] = {
    Array("bytes", 0, 5, 1, VartelFieldKind::kBytes)};
inline constexpr VartelRecordDesc kBootStatus = {"vartel_cmd_bootloader_status_t", nullptr, 5,
                                                 kBootStatusFields, CountOf(kBootStatusFields)};
inline constexpr VartelFieldDesc kBootResponseFields[] = {
    Enum8("type", 0, kSubCommand),
    Nested("version", 1, kBootVersion, VERSION),
    Nested("status", 1, kBootStatus, kVartelOtherwise),
};
inline constexpr VartelFieldDesc kBootDataFields[] = {
    Array("data", 0, 64, 1, VartelFieldKind::kBytes)};

#define VARTEL_RECORD(var, cname, pyname, size, fields)                   \
    inline constexpr VartelRecordDesc var = {cname, pyname, size, fields, \
                                             sizeof(fields) / sizeof(fields[0])}

VARTEL_RECORD(kEstop, "vartel_cmd_estop_t", "EStopCommand", 1, kEstopFields);
VARTEL_RECORD(kHeartbeat, "vartel_cmd_heartbeat_t", "HeartbeatCommand", 1, kHeartbeatFields);
VARTEL_RECORD(kStatus, "vartel_cmd_status_t", "Status", 8, kStatusFields);
VARTEL_RECORD(kMove, "vartel_cmd_stepper_move_t", "MoveCommand", 13, kMoveFields);
VARTEL_RECORD(kAttach, "servo attach/detach byte", nullptr, 1, kAttachFields);
VARTEL_RECORD(kHome, "vartel_cmd_stepper_home_t", "StepperHome", 1, kHomeFields);
VARTEL_RECORD(kCfg, "vartel_cmd_cfg_t", "VartelCfgMsg", 28, kCfgFields);
VARTEL_RECORD(kStepperStatus, "vartel_cmd_stepper_status_t", "StepperStatus", 12,
              kStepperStatusFields);
VARTEL_RECORD(kServoStatus, "vartel_cmd_servo_status_t", "ServoStatus", 6, kServoStatusFields);
VARTEL_RECORD(kDelay, "vartel_cmd_delay_t", "DelayCommand", 2, kDelayFields);
VARTEL_RECORD(kAck, "vartel_rsp_ack_t", "Acknowledge", 4, kAckFields);
VARTEL_RECORD(kPressure, "vartel_cmd_pressure_read_t", "PressureRead", 5, kPressureFields);
VARTEL_RECORD(kTempHum, "vartel_cmd_temp_hum_read_t", "TempHumRead", 5, kTempHumFields);
VARTEL_RECORD(kGpioRead, "vartel_cmd_gpio_read_t", "GPIORead", 5, kGpioReadFields);
VARTEL_RECORD(kGpioWrite, "vartel_cmd_gpio_write_t", "GPIOWrite", 4, kGpioWriteFields);
VARTEL_RECORD(kTone, "vartel_cmd_tone_t", "Tone", 5, kToneFields);
VARTEL_RECORD(kAnalogOut, "vartel_cmd_analog_out_t", "AnalogOut", 3, kAnalogOutFields);
VARTEL_RECORD(kLoadCellRead, "vartel_cmd_load_cell_read_t", "LoadCellRead", 5, kLoadCellReadFields);
VARTEL_RECORD(kLoadCellTare, "vartel_cmd_load_cell_tare_t", "LoadCellTare", 1, kLoadCellTareFields);
VARTEL_RECORD(kRgbLed, "vartel_cmd_rgb_led_t", "RGBLED", 3, kRgbLedFields);
VARTEL_RECORD(kDoors, "vartel_cmd_door_closed_t", "Doors", 1, kDoorsFields);
VARTEL_RECORD(kAudioCmd, "vartel_cmd_audio_data_cmd_t", "AudioDataCmd", 4, kAudioCmdFields);
VARTEL_RECORD(kAudioData, "vartel_cmd_audio_data_t", "AudioData", 64, kAudioDataFields);
VARTEL_RECORD(kBootCmd, "vartel_cmd_bootloader_command_t", "VartelBootloaderCmd", 1,
              kBootCmdFields);
VARTEL_RECORD(kBootResponse, "vartel_cmd_bootloader_response_t", "BootloaderResponse", 7,
              kBootResponseFields);
VARTEL_RECORD(kBootData, "vartel_cmd_bootloader_data_t", "BootloaderData", 64, kBootDataFields);
#undef VARTEL_RECORD
// One byte with no field (zero-length arrays are not C++).
inline constexpr VartelRecordDesc kFixedXyz = {"vartel_cmd_fixed_xyz", "FixedXyzCommand", 1,
                                               nullptr, 0};

constexpr auto kOut = VartelDirection::kHostToNode;
constexpr auto kIn = VartelDirection::kNodeToHost;

}  // namespace vartel_table

// ---------------------------------------------------------------------------
// The payload union members, in declaration order, which is also the order
// of the Python payload properties: (member, record type, record). A new
// command type with a record of its own appends its member here.

// clang-format off
#define VARTEL_PAYLOAD_MEMBERS(X)                                                     \
    X(estop,               vartel_cmd_estop_t,               kEstop)                 \
    X(status,              vartel_cmd_status_t,              kStatus)                \
    X(heartbeat,           vartel_cmd_heartbeat_t,           kHeartbeat)             \
    X(stepper_move,        vartel_cmd_stepper_move_t,        kMove)                  \
    X(servo_move,          vartel_cmd_stepper_move_t,        kMove)                  \
    X(stepper_home,        vartel_cmd_stepper_home_t,        kHome)                  \
    X(cfg_response,        vartel_cmd_cfg_t,                 kCfg)                   \
    X(cfg_read,            vartel_cmd_cfg_t,                 kCfg)                   \
    X(cfg_write,           vartel_cmd_cfg_t,                 kCfg)                   \
    X(stepper_status,      vartel_cmd_stepper_status_t,      kStepperStatus)         \
    X(servo_status,        vartel_cmd_servo_status_t,        kServoStatus)           \
    X(pressure_read,       vartel_cmd_pressure_read_t,       kPressure)              \
    X(temp_hum_read,       vartel_cmd_temp_hum_read_t,       kTempHum)               \
    X(gpio_read,           vartel_cmd_gpio_read_t,           kGpioRead)              \
    X(gpio_write,          vartel_cmd_gpio_write_t,          kGpioWrite)             \
    X(tone,                vartel_cmd_tone_t,                kTone)                  \
    X(analog_out,          vartel_cmd_analog_out_t,          kAnalogOut)             \
    X(load_cell_read,      vartel_cmd_load_cell_read_t,      kLoadCellRead)          \
    X(load_cell_tare,      vartel_cmd_load_cell_tare_t,      kLoadCellTare)          \
    X(rgb_led,             vartel_cmd_rgb_led_t,             kRgbLed)                \
    X(doors,               vartel_cmd_door_closed_t,         kDoors)                 \
    X(audio_data_cmd,      vartel_cmd_audio_data_cmd_t,      kAudioCmd)              \
    X(audio_data,          vartel_cmd_audio_data_t,          kAudioData)             \
    X(bootloader_command,  vartel_cmd_bootloader_command_t,  kBootCmd)               \
    X(bootloader_response, vartel_cmd_bootloader_response_t, kBootResponse)          \
    X(bootloader_data,     vartel_cmd_bootloader_data_t,     kBootData)              \
    X(delay,               vartel_cmd_delay_t,               kDelay)                 \
    X(fixed_xyz,           vartel_cmd_fixed_xyz,             kFixedXyz)              \
    X(ack,                 vartel_rsp_ack_t,                 kAck)
// clang-format on

namespace vartel_table {

// The union member name of a row: nullptr for an empty column.
constexpr const char* MemberOrNull(const char* member) {
    return member[0] != '\0' ? member : nullptr;
}

}  // namespace vartel_table

// The rows of VARTEL_COMMANDS as data.
#define VARTEL_COMMAND_DESC(name, code, dir, tagged, member, record) \
    {name,                                                           \
     #name,                                                          \
     vartel_table::dir,                                              \
     tagged,                                                         \
     vartel_table::MemberOrNull(#member),                            \
     &vartel_table::record},
inline constexpr VartelCommandDesc kVartelCommands[] = {VARTEL_COMMANDS(VARTEL_COMMAND_DESC)};
#undef VARTEL_COMMAND_DESC
constexpr std::size_t kVartelCommandCount = sizeof(kVartelCommands) / sizeof(kVartelCommands[0]);

// A plain field is one value that is not a record, enumeration, array or
// variant: a whole-byte integer or float, an unsigned bit-field, or a
// boolean bit or byte. A record of plain fields only maps onto a class of
// plain properties (the Python record classes and their stubs are made
// from the table for exactly those).
constexpr bool IsPlainVartelField(const VartelFieldDesc& f) {
    if (f.count != 1 || f.when != kVartelAlways) {
        return false;
    }
    const bool whole = f.bit_offset == 0 && (f.bit_width == 8 || f.bit_width == 16 ||
                                             f.bit_width == 32 || f.bit_width == 64);
    const bool bits = f.bit_width >= 1 && f.bit_offset + f.bit_width <= 8;
    switch (f.kind) {
        case VartelFieldKind::kUnsigned:
            return whole || bits;
        case VartelFieldKind::kSigned:
            return whole;
        case VartelFieldKind::kFloat:
            return f.bit_offset == 0 && f.bit_width == 32;
        case VartelFieldKind::kBool:
            return (f.bit_offset == 0 && f.bit_width == 8) || f.bit_width == 1;
        default:
            return false;
    }
}

constexpr bool IsPlainVartelRecord(const VartelRecordDesc& r) {
    for (std::size_t i = 0; i < r.field_count; ++i) {
        if (!IsPlainVartelField(r.fields[i])) {
            return false;
        }
    }
    return true;
}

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

// `can_id` as SocketCAN gives it (with its flag bits: vartel_id::kEffFlag,
// kRtrFlag, kErrFlag in can_id.h); `data_bytes` the frame's data length. A
// sender writes payload + tag (64 without tag); a controller may pad that to
// the next CAN FD length (vartel_id::kFdLengthsAbove8), and a classic frame
// of up to 8 bytes carries the same.
VartelFrameVerdict CheckVartelFrame(uint32_t can_id, std::size_t data_bytes);

// A short English reason for a verdict ("" for kOurs).
const char* VartelFrameVerdictText(VartelFrameVerdict verdict);

// The smallest CAN FD data length that holds `bytes` (0-64); 64 above that.
uint8_t CanFdPaddedLength(std::size_t bytes);
