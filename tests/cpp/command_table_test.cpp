// The command table against the records it describes: sizes and byte
// offsets are pinned at compile time against sizeof/offsetof, bit-fields at
// run time by setting each one through the real record and watching which
// bits move. Plus the frame check that the tools apply before decoding.
#include "protocol/command_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "protocol/vartel_msg.h"
#include "unassigned_code.h"

namespace {

namespace t = vartel_table;

// A compile-time string comparison, needed because std::strcmp is not constexpr. The loop stops at
// the end of a or at the first difference, so neither pointer passes its terminator. With "save"
// and "saved" it stops at '\0' against 'd', and the last comparison yields false; it yields true
// when both strings end together.
constexpr bool Same(const char* a, const char* b) {
    while (*a != '\0' && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

// The named field of `r`; a field that is not there yields the sentinel,
// whose offsets match nothing real.
constexpr VartelFieldDesc kMissing = {"?",     255,     255, 0, 0, VartelFieldKind::kBytes,
                                      nullptr, nullptr, 0};
// Linear search by name, where the first match wins. The result refers to the table entry itself
// or to kMissing itself, never to a copy, so a caller can detect a missing field by comparing
// addresses. It is constexpr because PIN evaluates it inside static_assert.
constexpr const VartelFieldDesc& Field(const VartelRecordDesc& r, const char* name) {
    for (std::size_t i = 0; i < r.field_count; ++i) {
        if (Same(r.fields[i].name, name)) {
            return r.fields[i];
        }
    }
    return kMissing;
}

// A struct that gains padding or a member no longer matches size_bytes, and the build stops with
// the struct's name in the message.
#define PIN_SIZE(desc, T) static_assert((desc).size_bytes == sizeof(T), #T " size")
// A whole-byte field: offset, width and element count from the record.
#define PIN(desc, T, f)                                                                      \
    static_assert(Field(desc, #f).byte_offset == offsetof(T, f) &&                           \
                      Field(desc, #f).bit_offset == 0 &&                                     \
                      Field(desc, #f).bit_width * Field(desc, #f).count == 8 * sizeof(T::f), \
                  #T "::" #f)

// Bit-fields have no PIN line below, since offsetof and sizeof cannot be applied to them; BitCases
// covers them at run time. A PIN with a misspelled table name fails as well, because kMissing
// gives offset 255 and width 0.
PIN_SIZE(t::kEstop, vartel_cmd_estop_t);
PIN(t::kEstop, vartel_cmd_estop_t, active);
PIN_SIZE(t::kHeartbeat, vartel_cmd_heartbeat_t);
PIN(t::kHeartbeat, vartel_cmd_heartbeat_t, value);
PIN_SIZE(t::kStatus, vartel_cmd_status_t);
PIN(t::kStatus, vartel_cmd_status_t, stepper_status0);
PIN(t::kStatus, vartel_cmd_status_t, stepper_status1);
PIN(t::kStatus, vartel_cmd_status_t, stepper_status2);
PIN(t::kStatus, vartel_cmd_status_t, servo_status0);
PIN(t::kStatus, vartel_cmd_status_t, servo_status1);
PIN(t::kStatus, vartel_cmd_status_t, servo_status2);
PIN_SIZE(t::kMove, vartel_cmd_stepper_move_t);
PIN(t::kMove, vartel_cmd_stepper_move_t, position);
PIN(t::kMove, vartel_cmd_stepper_move_t, max_velocity);
PIN(t::kMove, vartel_cmd_stepper_move_t, max_acceleration);
// Just the size is pinned here: the motor number of this record is a bit-field, so its position is
// checked through BitCases.
PIN_SIZE(t::kHome, vartel_cmd_stepper_home_t);
PIN_SIZE(t::kStepperCfg, vartel_stepper_cfg_t);
PIN(t::kStepperCfg, vartel_stepper_cfg_t, microsteps);
PIN(t::kStepperCfg, vartel_stepper_cfg_t, steps_per_revolution);
PIN(t::kStepperCfg, vartel_stepper_cfg_t, motor_max_velocity);
PIN(t::kStepperCfg, vartel_stepper_cfg_t, motor_max_acceleration);
PIN(t::kStepperCfg, vartel_stepper_cfg_t, homing_velocity);
PIN_SIZE(t::kServoCfg, vartel_servo_cfg_t);
PIN(t::kServoCfg, vartel_servo_cfg_t, min_position);
PIN(t::kServoCfg, vartel_servo_cfg_t, max_position);
PIN(t::kServoCfg, vartel_servo_cfg_t, min_pwm_duration_us);
PIN(t::kServoCfg, vartel_servo_cfg_t, max_pwm_duration_us);
PIN(t::kServoCfg, vartel_servo_cfg_t, motor_max_velocity);
PIN(t::kServoCfg, vartel_servo_cfg_t, motor_max_acceleration);
PIN_SIZE(t::kCfg, vartel_cmd_cfg_t);
PIN(t::kCfg, vartel_cmd_cfg_t, type);
// The two variants are nested records, so the check compares where each one starts and leaves
// width and count alone. What lies inside them is pinned by the kStepperCfg and kServoCfg lines
// above.
static_assert(Field(t::kCfg, "stepper").byte_offset == offsetof(vartel_cmd_cfg_t, stepper) &&
                  Field(t::kCfg, "servo").byte_offset == offsetof(vartel_cmd_cfg_t, servo),
              "cfg union members");
PIN_SIZE(t::kStepperStatus, vartel_cmd_stepper_status_t);
PIN(t::kStepperStatus, vartel_cmd_stepper_status_t, motor_id);
PIN(t::kStepperStatus, vartel_cmd_stepper_status_t, status);
PIN(t::kStepperStatus, vartel_cmd_stepper_status_t, homing_status);
PIN(t::kStepperStatus, vartel_cmd_stepper_status_t, limit_switch);
PIN(t::kStepperStatus, vartel_cmd_stepper_status_t, position);
PIN(t::kStepperStatus, vartel_cmd_stepper_status_t, send_position);
PIN_SIZE(t::kServoStatus, vartel_cmd_servo_status_t);
PIN(t::kServoStatus, vartel_cmd_servo_status_t, motor_id);
PIN(t::kServoStatus, vartel_cmd_servo_status_t, status);
PIN(t::kServoStatus, vartel_cmd_servo_status_t, position);
PIN_SIZE(t::kDelay, vartel_cmd_delay_t);
PIN(t::kDelay, vartel_cmd_delay_t, delay);
PIN_SIZE(t::kFixedXyz, vartel_cmd_fixed_xyz);
PIN_SIZE(t::kAck, vartel_rsp_ack_t);
PIN(t::kAck, vartel_rsp_ack_t, error);
PIN_SIZE(t::kPressure, vartel_cmd_pressure_read_t);
PIN(t::kPressure, vartel_cmd_pressure_read_t, instance);
PIN(t::kPressure, vartel_cmd_pressure_read_t, pressure);
PIN_SIZE(t::kTempHum, vartel_cmd_temp_hum_read_t);
PIN(t::kTempHum, vartel_cmd_temp_hum_read_t, instance);
PIN(t::kTempHum, vartel_cmd_temp_hum_read_t, temperature);
PIN(t::kTempHum, vartel_cmd_temp_hum_read_t, humidity);
PIN_SIZE(t::kGpioRead, vartel_cmd_gpio_read_t);
PIN(t::kGpioRead, vartel_cmd_gpio_read_t, instance);
PIN(t::kGpioRead, vartel_cmd_gpio_read_t, state);
PIN_SIZE(t::kGpioWrite, vartel_cmd_gpio_write_t);
PIN(t::kGpioWrite, vartel_cmd_gpio_write_t, instance);
PIN(t::kGpioWrite, vartel_cmd_gpio_write_t, gpio_idx);
PIN_SIZE(t::kTone, vartel_cmd_tone_t);
PIN(t::kTone, vartel_cmd_tone_t, instance);
PIN(t::kTone, vartel_cmd_tone_t, frequency_hz);
PIN(t::kTone, vartel_cmd_tone_t, duration_ms);
PIN_SIZE(t::kAnalogOut, vartel_cmd_analog_out_t);
PIN(t::kAnalogOut, vartel_cmd_analog_out_t, instance);
PIN(t::kAnalogOut, vartel_cmd_analog_out_t, value_mv);
PIN_SIZE(t::kLoadCellRead, vartel_cmd_load_cell_read_t);
PIN(t::kLoadCellRead, vartel_cmd_load_cell_read_t, instance);
PIN(t::kLoadCellRead, vartel_cmd_load_cell_read_t, load_mv);
PIN_SIZE(t::kLoadCellTare, vartel_cmd_load_cell_tare_t);
PIN(t::kLoadCellTare, vartel_cmd_load_cell_tare_t, instance);
PIN_SIZE(t::kRgbLed, vartel_cmd_rgb_led_t);
PIN(t::kRgbLed, vartel_cmd_rgb_led_t, red);
PIN(t::kRgbLed, vartel_cmd_rgb_led_t, green);
PIN(t::kRgbLed, vartel_cmd_rgb_led_t, blue);
PIN_SIZE(t::kDoors, vartel_cmd_door_closed_t);
PIN_SIZE(t::kAudioCmd, vartel_cmd_audio_data_cmd_t);
PIN(t::kAudioCmd, vartel_cmd_audio_data_cmd_t, stream_id);
PIN_SIZE(t::kAudioData, vartel_cmd_audio_data_t);
// For an array the product of width and count has to equal the bits of the whole array, so a wrong
// element width or a wrong element count both break the build.
PIN(t::kAudioData, vartel_cmd_audio_data_t, magnitudes);
PIN_SIZE(t::kBootCmd, vartel_cmd_bootloader_command_t);
PIN(t::kBootCmd, vartel_cmd_bootloader_command_t, type);
PIN_SIZE(t::kBootVersion, vartel_cmd_bootloader_version_t);
PIN(t::kBootVersion, vartel_cmd_bootloader_version_t, running_version_major);
PIN(t::kBootVersion, vartel_cmd_bootloader_version_t, running_version_minor);
PIN(t::kBootVersion, vartel_cmd_bootloader_version_t, running_version_patch);
PIN(t::kBootVersion, vartel_cmd_bootloader_version_t, slot1_version_major);
PIN(t::kBootVersion, vartel_cmd_bootloader_version_t, slot1_version_minor);
PIN(t::kBootVersion, vartel_cmd_bootloader_version_t, slot1_version_patch);
PIN_SIZE(t::kBootStatus, vartel_cmd_bootloader_status_t);
PIN(t::kBootStatus, vartel_cmd_bootloader_status_t, bytes);
PIN_SIZE(t::kBootResponse, vartel_cmd_bootloader_response_t);
PIN(t::kBootResponse, vartel_cmd_bootloader_response_t, type);
static_assert(Field(t::kBootResponse, "version").byte_offset ==
                      offsetof(vartel_cmd_bootloader_response_t, version) &&
                  Field(t::kBootResponse, "status").byte_offset ==
                      offsetof(vartel_cmd_bootloader_response_t, status),
              "bootloader response union members");
PIN_SIZE(t::kBootData, vartel_cmd_bootloader_data_t);
PIN(t::kBootData, vartel_cmd_bootloader_data_t, data);

// ---------------------------------------------------------------------------
// Bit-fields: set through the record, compare the moved bits.

struct BitCase {
    const VartelRecordDesc* record;
    const char* field;
    // Taken from sizeof the C struct, not from the table. For kAttach this is the full move
    // record, so the bytes behind the attach byte are also checked to stay zero.
    std::size_t record_bytes;
    std::function<void(void*)> set_all_ones;  // sets the field to its widest value
};

// Rec has to be named by the caller, while Set is deduced from the lambda. The wrapper hides Rec
// behind a void pointer, which lets setters for different records share one vector.
template <typename Rec, typename Set>
BitCase Case(const VartelRecordDesc& desc, const char* field, Set set) {
    // The pointer given to the setter must refer to at least sizeof(Rec) writable bytes, because
    // it is treated as a whole record.
    return {&desc, field, sizeof(Rec), [set](void* p) { set(*static_cast<Rec*>(p)); }};
}

// Every setter has to write the widest value its field can hold, such as 3 for two bits or 127 for
// seven. A smaller value leaves some expected bits at zero and fails the comparison. A new
// sub-byte field in the table needs a row here, or the coverage loop in the test below reports it.
std::vector<BitCase> BitCases() {
    using S = vartel_cmd_status_t;
    using M = vartel_cmd_stepper_move_t;
    using SC = vartel_stepper_cfg_t;
    using VC = vartel_servo_cfg_t;
    using D = vartel_cmd_door_closed_t;
    return {
        Case<S>(t::kStatus, "estop_active", [](S& r) { r.estop_active = 1; }),
        Case<S>(t::kStatus, "limit_switch0", [](S& r) { r.limit_switch0 = 1; }),
        Case<S>(t::kStatus, "limit_switch1", [](S& r) { r.limit_switch1 = 1; }),
        Case<S>(t::kStatus, "limit_switch2", [](S& r) { r.limit_switch2 = 1; }),
        Case<S>(t::kStatus, "button0", [](S& r) { r.button0 = 1; }),
        Case<M>(t::kMove, "motor_id", [](M& r) { r.motor_id = 3; }),
        Case<M>(t::kMove, "save", [](M& r) { r.save = 1; }),
        Case<M>(t::kMove, "abs_or_rel", [](M& r) { r.abs_or_rel = 1; }),
        // The attach/detach byte is byte 0 of a move record.
        Case<M>(t::kAttach, "motor_id", [](M& r) { r.motor_id = 3; }),
        Case<vartel_cmd_stepper_home_t>(t::kHome, "motor_id",
                                        [](vartel_cmd_stepper_home_t& r) { r.motor_id = 127; }),
        Case<SC>(t::kStepperCfg, "motor_id", [](SC& r) { r.motor_id = 3; }),
        Case<SC>(t::kStepperCfg, "flip_limit_orientation",
                 [](SC& r) { r.flip_limit_orientation = 1; }),
        Case<VC>(t::kServoCfg, "motor_id", [](VC& r) { r.motor_id = 3; }),
        Case<VC>(t::kServoCfg, "error", [](VC& r) { r.error = 1; }),
        Case<vartel_cmd_gpio_write_t>(t::kGpioWrite, "state",
                                      [](vartel_cmd_gpio_write_t& r) { r.state = 1; }),
        Case<D>(t::kDoors, "door1", [](D& r) { r.door1 = 1; }),
        Case<D>(t::kDoors, "door2", [](D& r) { r.door2 = 1; }),
        Case<D>(t::kDoors, "door3", [](D& r) { r.door3 = 1; }),
        Case<D>(t::kDoors, "ext_button", [](D& r) { r.ext_button = 1; }),
        // Whole-byte fields that are no plain C scalar of their width.
        Case<vartel_cmd_estop_t>(t::kEstop, "active",
                                 [](vartel_cmd_estop_t& r) { r.active = 0xFF; }),
    };
}

// Each case starts from zeroed memory, lets the compiler place the ones through the real struct,
// and compares every byte with the mask computed from the table. This catches a wrong bit offset,
// a wrong width and a setter that touches a neighbour. The second half then checks that no
// sub-byte field lacks a case.
TEST(CommandTable, BitFieldsSitWhereTheRecordPutsThem) {
    std::set<std::string> covered;
    for (const BitCase& c : BitCases()) {
        SCOPED_TRACE(std::string(c.record->name) + "." + c.field);
        const VartelFieldDesc& f = Field(*c.record, c.field);
        // The addresses are compared, which works because Field returns kMissing itself for an
        // unknown name. Going on would compare against offset 255 and give misleading failures.
        ASSERT_NE(&f, &kMissing);
        // Starting at zero means that any bit found set was set by the setter. The array must be
        // at least as large as the largest record named in BitCases.
        uint8_t bytes[64] = {};
        c.set_all_ones(bytes);
        for (std::size_t i = 0; i < c.record_bytes; ++i) {
            uint8_t expected = 0;
            if (i == f.byte_offset) {
                // A one-bit field at bit offset 2 gives ((1 << 1) - 1) << 2 = 0x04. An eight-bit
                // field gives (1 << 8) - 1 = 0xFF, which works because the shift is done in
                // unsigned int, not in uint8_t.
                expected = static_cast<uint8_t>(((1u << f.bit_width) - 1u) << f.bit_offset);
            }
            EXPECT_EQ(bytes[i], expected) << "byte " << i;
        }
        covered.insert(std::string(c.record->name) + "." + c.field);
    }
    // Every sub-byte field of the table has a case above.
    for (const VartelCommandDesc& cmd : kVartelCommands) {
        // The loop below does not descend into nested records, so the two configuration variants
        // are listed by name. They are looked at again for every command, which changes nothing in
        // the result. Another nested record with bit-fields would have to be added here.
        const VartelRecordDesc* records[] = {cmd.record, &t::kStepperCfg, &t::kServoCfg};
        for (const VartelRecordDesc* r : records) {
            for (std::size_t i = 0; i < r->field_count; ++i) {
                const VartelFieldDesc& f = r->fields[i];
                // A kRecord entry stands for a nested record, not for bits of its own. Fields of
                // eight bits or more are left to the PIN lines.
                if (f.kind != VartelFieldKind::kRecord && f.bit_width < 8) {
                    EXPECT_TRUE(covered.count(std::string(r->name) + "." + f.name))
                        << r->name << "." << f.name << " has no bit case";
                }
            }
        }
    }
}

// Fields lie inside their record, do not overlap (variants of one union
// excepted), and nested records fit where they are put.
void CheckRecord(const VartelRecordDesc& r) {
    SCOPED_TRACE(r.name);
    // One counter for each bit of this record. A nested record gets a fresh vector in its own
    // call, with offsets counted from its own start.
    std::vector<uint8_t> bits(r.size_bytes * 8u, 0);
    for (std::size_t i = 0; i < r.field_count; ++i) {
        const VartelFieldDesc& f = r.fields[i];
        if (f.kind == VartelFieldKind::kRecord) {
            ASSERT_NE(f.record, nullptr);
            // The nested record must end within the outer one, but its bits are not marked in the
            // outer counters. That is why two variants starting at the same byte do not count as
            // an overlap.
            EXPECT_LE(f.byte_offset + f.record->size_bytes, r.size_bytes) << f.name;
            CheckRecord(*f.record);
            continue;
        }
        // Checked in both directions: an enumeration field must have its value list, and a field
        // of another kind must not carry one.
        EXPECT_EQ(f.kind == VartelFieldKind::kEnum, f.enumeration != nullptr) << f.name;
        // Positions count bits from the start of the record. A 32-bit value at byte 9 covers bits
        // 72 to 103, so it just fits a 13-byte record of 104 bits.
        const std::size_t first = f.byte_offset * 8u + f.bit_offset;
        const std::size_t width = std::size_t{f.bit_width} * f.count;
        // This has to stop the function, since the loop below would otherwise index past the end
        // of the vector. It returns from this call only; a calling CheckRecord goes on with its
        // next field.
        ASSERT_LE(first + width, bits.size()) << f.name;
        for (std::size_t b = first; b < first + width; ++b) {
            // The post-increment hands the old count to the comparison: 0 for the first field that
            // claims the bit, 1 for the second, which then fails.
            EXPECT_EQ(bits[b]++, 0) << f.name << " overlaps at bit " << b;
        }
    }
}

// No extra list of nested records is needed here, because CheckRecord follows kRecord entries
// itself. A record shared by several commands is checked once for each of them.
TEST(CommandTable, FieldsFitTheirRecordsWithoutOverlap) {
    for (const VartelCommandDesc& c : kVartelCommands) {
        CheckRecord(*c.record);
    }
}

TEST(CommandTable, LookupByCodeAndTheLengthRuleAgree) {
    // The counter is an int so that it can reach 256 and end the loop; a uint8_t would wrap from
    // 255 to 0. All 256 byte values are tried, so codes without a command must consistently give
    // length 0 and a null name.
    for (int code = 0; code < 256; ++code) {
        const auto type = static_cast<vartel_cmd_type_t>(code);
        const VartelCommandDesc* c = FindVartelCommand(type);
        EXPECT_EQ(GetCmdLength(type), c != nullptr ? VartelPayloadLength(*c) : 0) << code;
        if (c != nullptr) {
            EXPECT_EQ(c->type, type);
            EXPECT_STREQ(VartelCommandName(type), c->name);
        } else {
            EXPECT_EQ(VartelCommandName(type), nullptr);
        }
    }
}

TEST(FrameCheck, VerdictPerFrame) {
    struct C {
        // The identifier as received: flag bits at the top, then the command type shifted left by
        // 5, then the node in the low 5 bits.
        uint32_t can_id;
        // The number of data bytes in the frame, with the tag and any padding counted.
        std::size_t bytes;
        VartelFrameVerdict verdict;
    };
    constexpr uint32_t kEff = 0x80000000u, kRtr = 0x40000000u, kErr = 0x20000000u;
    // A stepper move has 13 payload bytes and a tag, 14 in all. CAN FD has no length 14, so 16 is
    // accepted too, while 13 lacks the tag and 20 is a step too far. Flags decide before the
    // length: a remote frame with 0 bytes is kRemoteFrame, not kTooShort, and the error flag wins
    // over the extended one.
    const C cases[] = {
        {(STEPPER_MOVE << 5) | 3, 14, VartelFrameVerdict::kOurs},      // payload + tag
        {(STEPPER_MOVE << 5) | 3, 16, VartelFrameVerdict::kOurs},      // padded by a controller
        {(STEPPER_MOVE << 5) | 3, 13, VartelFrameVerdict::kTooShort},  // tag missing
        {(STEPPER_MOVE << 5) | 3, 20, VartelFrameVerdict::kTooLong},
        {(HEARTBEAT << 5) | 31, 2, VartelFrameVerdict::kOurs},  // fits a classic frame
        {(HEARTBEAT << 5) | 31, 3, VartelFrameVerdict::kTooLong},
        {(CFG_RESPONSE << 5) | 1, 29, VartelFrameVerdict::kOurs},
        {(CFG_RESPONSE << 5) | 1, 32, VartelFrameVerdict::kOurs},
        {(CFG_RESPONSE << 5) | 1, 8, VartelFrameVerdict::kTooShort},
        {(BOOTLOADER_DATA << 5) | 2, 64, VartelFrameVerdict::kOurs},  // no tag at 64
        {(BOOTLOADER_DATA << 5) | 2, 48, VartelFrameVerdict::kTooShort},
        {UnassignedId(1), 1, VartelFrameVerdict::kUnassignedType},
        {(40u << 5) | 1, 8, VartelFrameVerdict::kUnassignedType},
        {kEff | (STATUS << 5) | 1, 9, VartelFrameVerdict::kExtendedId},
        {kRtr | (STATUS << 5) | 1, 0, VartelFrameVerdict::kRemoteFrame},
        {kErr | 0x4, 8, VartelFrameVerdict::kErrorFrame},
        {kErr | kEff | 0x4, 8, VartelFrameVerdict::kErrorFrame},
    };
    for (const C& c : cases) {
        EXPECT_EQ(CheckVartelFrame(c.can_id, c.bytes), c.verdict)
            << std::hex << c.can_id << std::dec << " len " << c.bytes;
    }
}

TEST(FrameCheck, PaddedLengthsAreTheCanFdSteps) {
    // Up to 8 bytes as they are; above, the next of 12, 16, 20, 24, 32, 48, 64.
    struct Range {
        // Both ends are inclusive. The ranges join without a gap, so together with the first loop
        // each length from 0 to 64 is tested once.
        std::size_t first, last;
        uint8_t padded;
    };
    const Range ranges[] = {{9, 12, 12},  {13, 16, 16}, {17, 20, 20}, {21, 24, 24},
                            {25, 32, 32}, {33, 48, 48}, {49, 64, 64}};
    for (std::size_t n = 0; n <= 8; ++n) {
        EXPECT_EQ(CanFdPaddedLength(n), n);
    }
    for (const Range& r : ranges) {
        for (std::size_t n = r.first; n <= r.last; ++n) {
            EXPECT_EQ(CanFdPaddedLength(n), r.padded) << n;
        }
    }
}

}  // namespace

// Plain records are the ones whose classes are made from the table: every
// field one scalar value. Each kind of non-plain part keeps a record out.
static_assert(IsPlainVartelRecord(vartel_table::kPressure), "integers");
static_assert(IsPlainVartelRecord(vartel_table::kStatus), "bit-fields and bytes");
static_assert(IsPlainVartelRecord(vartel_table::kEstop), "a boolean byte");
static_assert(IsPlainVartelRecord(vartel_table::kFixedXyz), "no field at all");
static_assert(IsPlainVartelRecord(vartel_table::kStepperCfg), "a boolean bit and floats");
// One field is enough to keep a record out: abs_or_rel is an enumeration, although the other parts
// of a move are plain numbers and bits.
static_assert(!IsPlainVartelRecord(vartel_table::kMove), "an enumeration bit");
static_assert(!IsPlainVartelRecord(vartel_table::kCfg), "variants");
static_assert(!IsPlainVartelRecord(vartel_table::kAudioData), "an array");
static_assert(!IsPlainVartelRecord(vartel_table::kBootData), "bytes");
