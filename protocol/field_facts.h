// What the command table (command_table.h) leaves out: the meaning of the
// bytes. A description of every command type, the unit of every field whose
// unit is fixed, and the names of the codes that nodes send in plain integer
// fields (result codes of ACKNOWLEDGE, the stepper, homing and servo states
// of the status frames), and the result codes a node may refuse each
// command with. Read by the host's Python table (units, value names,
// refusals: vartel.units(), vartel.RESULT_NAMES, vartel.protocol.REFUSALS),
// the command reference (docs/commands.md), the description export
// (`vartel export`, DBC and KCD) and the simulator (its result and state
// codes are the ones named here).
//
// Fields are named by command type and path ("stepper.homing_velocity" for a
// field of a nested record). The checks at the end of this file fail the
// build when a path names no field of its command's record, or a command
// type has no description (or two).
//
// A new command type: its description below; units and value names of its
// fields where it has them.
//
// Constant data with static storage duration; safe from any thread. No I/O.
#pragma once

#include <cstddef>
#include <cstdint>

#include "command_table.h"

// ---------------------------------------------------------------------------
// Named codes. Columns: enumerator, value, name (as tools show it).

// The `error` of an ACKNOWLEDGE and the result byte of a bootloader ACK/NACK
// status.
// clang-format off
#define VARTEL_RESULT_CODES(X)                                       \
    X(kOk,              0,  "ok")                                    \
    X(kMotorIndex,      1,  "motor index out of range")              \
    X(kEstopActive,     2,  "emergency stop active")                 \
    X(kServoDetached,   3,  "servo detached")                        \
    X(kBlockSequence,   4,  "block out of sequence")                 \
    X(kQueueFull,       5,  "motion queue full")                     \
    X(kBadArgument,     6,  "bad argument")                          \
    X(kBadInstance,     7,  "no such instance")                      \
    X(kBlockCrc,        8,  "block checksum wrong")                  \
    X(kBadHeader,       9,  "bad image header")                      \
    X(kImageIncomplete, 10, "image incomplete")                      \
    X(kImageCrc,        11, "image checksum wrong")                  \
    X(kBootState,       12, "not valid in this bootloader state")    \
    X(kInjectedFault,   13, "injected fault")

// STEPPER_STATUS.status and STATUS.stepper_statusN.
#define VARTEL_STEPPER_STATES(X)        \
    X(kStepperIdle,    0, "idle")       \
    X(kStepperMoving,  1, "moving")     \
    X(kStepperHoming,  2, "homing")     \
    X(kStepperStopped, 3, "stopped")

// STEPPER_STATUS.homing_status.
#define VARTEL_HOMING_STATES(X)         \
    X(kNotHomed, 0, "not homed")        \
    X(kHoming,   1, "homing")           \
    X(kHomed,    2, "homed")

// SERVO_STATUS.status and STATUS.servo_statusN.
#define VARTEL_SERVO_STATES(X)               \
    X(kServoDetachedState, 0, "detached")    \
    X(kServoHolding,       1, "holding")     \
    X(kServoMoving,        2, "moving")      \
    X(kServoStopped,       3, "stopped")
// clang-format on

namespace vartel_table {

#define VARTEL_NAMED_CODE(enumerator, value, name) {name, value},
inline constexpr VartelEnumValue kResultCodeValues[] = {VARTEL_RESULT_CODES(VARTEL_NAMED_CODE)};
inline constexpr VartelEnumValue kStepperStateValues[] = {VARTEL_STEPPER_STATES(VARTEL_NAMED_CODE)};
inline constexpr VartelEnumValue kHomingStateValues[] = {VARTEL_HOMING_STATES(VARTEL_NAMED_CODE)};
inline constexpr VartelEnumValue kServoStateValues[] = {VARTEL_SERVO_STATES(VARTEL_NAMED_CODE)};
#undef VARTEL_NAMED_CODE

inline constexpr VartelEnumDesc kResultCode = {"result_code", kResultCodeValues,
                                               CountOf(kResultCodeValues)};
inline constexpr VartelEnumDesc kStepperState = {"stepper_state", kStepperStateValues,
                                                 CountOf(kStepperStateValues)};
inline constexpr VartelEnumDesc kHomingState = {"homing_state", kHomingStateValues,
                                                CountOf(kHomingStateValues)};
inline constexpr VartelEnumDesc kServoState = {"servo_state", kServoStateValues,
                                               CountOf(kServoStateValues)};

}  // namespace vartel_table

// Every set of named codes, for the Python table and the export.
inline constexpr const VartelEnumDesc* kVartelNamedCodes[] = {
    &vartel_table::kResultCode, &vartel_table::kStepperState, &vartel_table::kHomingState,
    &vartel_table::kServoState};

// ---------------------------------------------------------------------------
// Descriptions of the command types: one sentence each, as tools show it.

struct VartelCommandNote {
    vartel_cmd_type_t type;
    const char* description;
};

inline constexpr VartelCommandNote kVartelCommandNotes[] = {
    {ESTOP, "Emergency stop: active 1 freezes every motor of the node, 0 releases it."},
    {HEARTBEAT, "Heartbeat from the host; every node answers with STATUS."},
    {STATUS, "A node's summary: emergency stop, limit switches, button, motor states."},
    {STEPPER_MOVE, "Move one stepper to a position (absolute) or by a distance (relative)."},
    {SERVO_MOVE, "Move one servo to a position (absolute) or by an angle (relative)."},
    {SERVO_ATTACH, "Attach a servo: it holds its position."},
    {SERVO_DETACH, "Detach a servo: it stops and goes limp."},
    {STEPPER_HOME, "Run a stepper to its limit switch and zero its position there."},
    {CFG_WRITE, "Store the configuration of one motor (stepper or servo form by type)."},
    {CFG_READ, "Ask for the configuration of one motor; answered with CFG_RESPONSE."},
    {CFG_RESPONSE, "The stored configuration of one motor, tagged as its CFG_READ."},
    {STEPPER_STATUS, "One stepper's state, position and target."},
    {SERVO_STATUS, "One servo's state and position."},
    {PRESSURE_READ, "A pressure reading."},
    {TEMP_HUM_READ, "A temperature and humidity reading."},
    {GPIO_READ, "The state word of a GPIO instance, one bit per pin."},
    {GPIO_WRITE, "Set one GPIO pin."},
    {TONE, "Play a tone of a frequency for a duration (0 Hz or 0 ms: off)."},
    {ANALOG_OUT, "Set an analog output level."},
    {LOAD_CELL_READ, "A load cell reading."},
    {LOAD_CELL_TARE, "Take the load cell's current reading as its zero."},
    {RGB_LED, "Set the colour of the node's RGB LED."},
    {DOOR_SENSOR, "The door sensors and the external button."},
    {AUDIO_MAGNITUDE_DATA_BEGIN, "Start of an audio magnitude stream."},
    {AUDIO_MAGNITUDE_DATA_CONT, "16 magnitudes of an audio stream; 64 bytes, no tag."},
    {AUDIO_MAGNITUDE_DATA_END, "End of an audio magnitude stream."},
    {BOOTLOADER_COMMAND, "A command to the node's bootloader."},
    {BOOTLOADER_RESPONSE, "The bootloader's answer: its versions, or an ACK/NACK status."},
    {BOOTLOADER_DATA, "One 64-byte firmware block for the bootloader; no tag."},
    {DELAY, "Wait, at the head of the motion queue, until no motor moves, then delay."},
    {FIXED_XYZ, "Move steppers 0-2 to the node's park position."},
    {ACKNOWLEDGE, "The node's answer to a tagged command: the tag and a result code."},
};

// ---------------------------------------------------------------------------
// Facts about single fields. `unit`: fixed by the protocol (steppers move in
// revolutions, servos in degrees); `node_unit`: the unit is the node's, and
// this is the one the bundled simulator's nodes use (the export leaves such
// fields unitless and names it in the comment). `values`: the names of the
// codes the field carries. Any column may be empty (nullptr).

struct VartelFieldFact {
    vartel_cmd_type_t type;
    const char* path;
    const char* unit;
    const char* node_unit;
    const VartelEnumDesc* values;
};

// clang-format off
#define VARTEL_CFG_FACTS(T)                                                   \
    {T, "stepper.steps_per_revolution", "steps/rev", nullptr, nullptr},       \
    {T, "stepper.motor_max_velocity", "rev/s", nullptr, nullptr},             \
    {T, "stepper.motor_max_acceleration", "rev/s^2", nullptr, nullptr},       \
    {T, "stepper.homing_velocity", "rev/s", nullptr, nullptr},                \
    {T, "servo.min_position", "deg", nullptr, nullptr},                       \
    {T, "servo.max_position", "deg", nullptr, nullptr},                       \
    {T, "servo.min_pwm_duration_us", "us", nullptr, nullptr},                 \
    {T, "servo.max_pwm_duration_us", "us", nullptr, nullptr},                 \
    {T, "servo.motor_max_velocity", "deg/s", nullptr, nullptr},               \
    {T, "servo.motor_max_acceleration", "deg/s^2", nullptr, nullptr}

inline constexpr VartelFieldFact kVartelFieldFacts[] = {
    {STEPPER_MOVE, "position", "rev", nullptr, nullptr},
    {STEPPER_MOVE, "max_velocity", "rev/s", nullptr, nullptr},
    {STEPPER_MOVE, "max_acceleration", "rev/s^2", nullptr, nullptr},
    {SERVO_MOVE, "position", "deg", nullptr, nullptr},
    {SERVO_MOVE, "max_velocity", "deg/s", nullptr, nullptr},
    {SERVO_MOVE, "max_acceleration", "deg/s^2", nullptr, nullptr},
    VARTEL_CFG_FACTS(CFG_WRITE),
    VARTEL_CFG_FACTS(CFG_READ),
    VARTEL_CFG_FACTS(CFG_RESPONSE),
    {STEPPER_STATUS, "status", nullptr, nullptr, &vartel_table::kStepperState},
    {STEPPER_STATUS, "homing_status", nullptr, nullptr, &vartel_table::kHomingState},
    {STEPPER_STATUS, "position", "rev", nullptr, nullptr},
    {STEPPER_STATUS, "send_position", "rev", nullptr, nullptr},
    {SERVO_STATUS, "status", nullptr, nullptr, &vartel_table::kServoState},
    {SERVO_STATUS, "position", "deg", nullptr, nullptr},
    {STATUS, "stepper_status0", nullptr, nullptr, &vartel_table::kStepperState},
    {STATUS, "stepper_status1", nullptr, nullptr, &vartel_table::kStepperState},
    {STATUS, "stepper_status2", nullptr, nullptr, &vartel_table::kStepperState},
    {STATUS, "servo_status0", nullptr, nullptr, &vartel_table::kServoState},
    {STATUS, "servo_status1", nullptr, nullptr, &vartel_table::kServoState},
    {STATUS, "servo_status2", nullptr, nullptr, &vartel_table::kServoState},
    {PRESSURE_READ, "pressure", nullptr, "Pa", nullptr},
    {TEMP_HUM_READ, "temperature", nullptr, "0.01 degC", nullptr},
    {TEMP_HUM_READ, "humidity", nullptr, "0.01 %RH", nullptr},
    {TONE, "frequency_hz", "Hz", nullptr, nullptr},
    {TONE, "duration_ms", "ms", nullptr, nullptr},
    {ANALOG_OUT, "value_mv", "mV", nullptr, nullptr},
    {LOAD_CELL_READ, "load_mv", "mV", nullptr, nullptr},
    {DELAY, "delay", nullptr, "ms", nullptr},
    {ACKNOWLEDGE, "error", nullptr, nullptr, &vartel_table::kResultCode},
};
#undef VARTEL_CFG_FACTS
// clang-format on

// ---------------------------------------------------------------------------
// Refusals: the result codes other than kOk that a node may answer each
// command from the host with (`codes`: bit n for code n), as the nodes of
// this protocol check them (the bundled simulator's rules:
// docs/simulator.md). Every command from the host has a row; 0 where it is
// never refused (ESTOP and HEARTBEAT are not acknowledged, RGB_LED always
// accepted). Read by the command reference (docs/commands.md) and
// `vartel.protocol.REFUSALS`.

namespace vartel_table {
namespace refusal {
#define VARTEL_RESULT_BIT(enumerator, value, name) \
    inline constexpr uint32_t enumerator = 1u << (value);
VARTEL_RESULT_CODES(VARTEL_RESULT_BIT)
#undef VARTEL_RESULT_BIT
}  // namespace refusal
}  // namespace vartel_table

struct VartelRefusalFact {
    vartel_cmd_type_t type;
    uint32_t codes;
};

// clang-format off
inline constexpr VartelRefusalFact kVartelRefusalFacts[] = {
#define R vartel_table::refusal
    {ESTOP, 0},
    {HEARTBEAT, 0},
    {STEPPER_MOVE, R::kMotorIndex | R::kEstopActive | R::kBadArgument | R::kQueueFull},
    {SERVO_MOVE, R::kMotorIndex | R::kEstopActive | R::kServoDetached | R::kBadArgument |
                 R::kQueueFull},
    {SERVO_ATTACH, R::kMotorIndex},
    {SERVO_DETACH, R::kMotorIndex},
    {STEPPER_HOME, R::kMotorIndex | R::kEstopActive | R::kQueueFull},
    {CFG_WRITE, R::kMotorIndex | R::kBadArgument},
    {CFG_READ, R::kMotorIndex | R::kBadArgument},
    {GPIO_WRITE, R::kBadInstance | R::kBadArgument},
    {TONE, R::kBadInstance},
    {ANALOG_OUT, R::kBadInstance | R::kBadArgument},
    {LOAD_CELL_TARE, R::kBadInstance},
    {RGB_LED, 0},
    {BOOTLOADER_COMMAND, R::kImageIncomplete | R::kImageCrc | R::kBootState},
    {BOOTLOADER_DATA, R::kBlockSequence | R::kBadArgument | R::kBlockCrc | R::kBadHeader |
                      R::kBootState | R::kInjectedFault},
    {DELAY, R::kQueueFull},
    {FIXED_XYZ, R::kEstopActive | R::kQueueFull},
#undef R
};
// clang-format on

// ---------------------------------------------------------------------------
// The checks.

namespace vartel_facts {

constexpr bool Same(const char* a, const char* b, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        if (a[i] != b[i] || a[i] == '\0') {
            return false;
        }
    }
    return b[n] == '\0';
}

constexpr bool HasPath(const VartelRecordDesc& r, const char* path) {
    std::size_t head = 0;
    while (path[head] != '\0' && path[head] != '.') {
        ++head;
    }
    for (std::size_t i = 0; i < r.field_count; ++i) {
        const VartelFieldDesc& f = r.fields[i];
        if (!Same(path, f.name, head)) {
            continue;
        }
        if (path[head] == '\0') {
            return f.kind != VartelFieldKind::kRecord;
        }
        if (f.kind == VartelFieldKind::kRecord && HasPath(*f.record, path + head + 1)) {
            return true;
        }
    }
    return false;
}

// The row of `type` in kVartelCommands, or the row count when it has none.
// (An index, not a pointer: GCC's sanitizer builds cannot compare a pointer
// into the table with nullptr in a constant expression.)
constexpr std::size_t CommandRow(vartel_cmd_type_t type) {
    constexpr std::size_t kRows = sizeof kVartelCommands / sizeof kVartelCommands[0];
    std::size_t row = 0;
    while (row < kRows && kVartelCommands[row].type != type) {
        ++row;
    }
    return row;
}

constexpr bool FactsNameFields() {
    constexpr std::size_t kRows = sizeof kVartelCommands / sizeof kVartelCommands[0];
    for (const VartelFieldFact& f : kVartelFieldFacts) {
        const std::size_t row = CommandRow(f.type);
        if (row == kRows || !HasPath(*kVartelCommands[row].record, f.path)) {
            return false;
        }
    }
    return true;
}
static_assert(FactsNameFields(), "every field fact names a field of its command's record");

constexpr bool OneNotePerCommand() {
    for (const VartelCommandDesc& c : kVartelCommands) {
        int notes = 0;
        for (const VartelCommandNote& n : kVartelCommandNotes) {
            notes += n.type == c.type ? 1 : 0;
        }
        if (notes != 1) {
            return false;
        }
    }
    return sizeof(kVartelCommandNotes) / sizeof(kVartelCommandNotes[0]) == kVartelCommandCount;
}
static_assert(OneNotePerCommand(), "every command type has one description in field_facts.h");

// One refusal row per command from the host, none for the others.
constexpr bool OneRefusalRowPerHostCommand() {
    for (const VartelCommandDesc& c : kVartelCommands) {
        int rows = 0;
        for (const VartelRefusalFact& r : kVartelRefusalFacts) {
            rows += r.type == c.type ? 1 : 0;
        }
        if (rows != (c.direction == VartelDirection::kHostToNode ? 1 : 0)) {
            return false;
        }
    }
    return true;
}
static_assert(OneRefusalRowPerHostCommand(),
              "every command from the host has one refusal row in field_facts.h, and no other");

}  // namespace vartel_facts

// The result codes (bit n: code n) a node may refuse `type` with; 0 for a
// command never refused and for the node's own frames.
constexpr uint32_t VartelRefusalCodes(vartel_cmd_type_t type) {
    for (const VartelRefusalFact& r : kVartelRefusalFacts) {
        if (r.type == type) {
            return r.codes;
        }
    }
    return 0;
}

// The description of `type`, or nullptr for a code the table does not hold.
constexpr const char* VartelCommandDescription(vartel_cmd_type_t type) {
    for (const VartelCommandNote& n : kVartelCommandNotes) {
        if (n.type == type) {
            return n.description;
        }
    }
    return nullptr;
}
