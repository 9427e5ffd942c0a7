// Byte layout of the payload records, pinned against literal bytes.
//
// The static_asserts in payloads.h fix sizes and byte offsets; what they
// cannot see is where the compiler puts each bit-field inside its byte. The
// wire format counts bits from 0x01 upwards, so every bit-field is checked
// here both ways: set through the member -> expected byte, and expected
// byte -> member value. A few whole records are compared with literal byte
// strings for byte order and float encoding.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "protocol/payloads.h"
#include "protocol/vartel_msg.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Copies the object representation, so T must be trivially copyable. Any padding would appear in
// the result as extra bytes.
template <typename T>
Bytes ToBytes(const T& rec) {
    Bytes out(sizeof(T));
    std::memcpy(out.data(), &rec, sizeof(T));
    return out;
}

// The vector must hold at least sizeof(T) bytes, as the copy does not check. Copying into a real T
// avoids reading a byte buffer through a pointer of another type.
template <typename T>
T FromBytes(const Bytes& bytes) {
    T rec;
    std::memcpy(&rec, bytes.data(), sizeof(T));
    return rec;
}

// One bit-field: its byte and bits, and accessors that go through the
// member itself on a record copied in and out of a byte vector.
struct BitCase {
    std::string name;
    // Size of the whole record, not of the field; the tests build byte vectors of this length so
    // that a stray change anywhere in the record is seen.
    std::size_t size;
    std::size_t byte;
    // Position of the field within its byte, whereas max is its value as read through the member.
    // They differ when the field does not start at bit 0: abs_or_rel has mask 0x80 but max 1.
    uint8_t mask;
    unsigned max;                           // all ones in the field's width
    // Rewrites the vector through a full copy of the record, so the other bits pass through
    // unchanged unless the member's store touches them. A bit-field has no address, which is why
    // accessors are stored instead of a pointer.
    std::function<void(Bytes&, bool)> set;  // true: all ones, false: zero
    std::function<unsigned(const Bytes&)> get;
};

// GoogleTest uses this to print the parameter; without it a failure would show the raw bytes of
// the struct.
std::ostream& operator<<(std::ostream& os, const BitCase& c) { return os << c.name; }

// clang-format off
#define BIT_CASE(T, field, byte, mask, max)                                      \
    BitCase{#T "_" #field, sizeof(T), byte, mask, max,                            \
            [](Bytes& b, bool ones) {                                             \
                T rec = FromBytes<T>(b);                                          \
                if (ones) {                                                       \
                    rec.field = max;                                              \
                } else {                                                          \
                    rec.field = 0;                                                \
                }                                                                 \
                b = ToBytes(rec);                                                 \
            },                                                                    \
            [](const Bytes& b) { return static_cast<unsigned>(FromBytes<T>(b).field); }}
// clang-format on

std::vector<BitCase> AllBitFields() {
    // Byte offsets count from the start of the record named, not of an enclosing one: the two cfg
    // records use byte 0 here, though inside vartel_cmd_cfg_t they begin at byte 1. A new
    // bit-field needs its own line to be checked.
    return {
        BIT_CASE(vartel_cmd_status_t, estop_active, 0, 0x01, 1),
        BIT_CASE(vartel_cmd_status_t, limit_switch0, 0, 0x02, 1),
        BIT_CASE(vartel_cmd_status_t, limit_switch1, 0, 0x04, 1),
        BIT_CASE(vartel_cmd_status_t, limit_switch2, 0, 0x08, 1),
        BIT_CASE(vartel_cmd_status_t, button0, 0, 0x10, 1),
        BIT_CASE(vartel_cmd_stepper_move_t, motor_id, 0, 0x03, 3),
        BIT_CASE(vartel_cmd_stepper_move_t, save, 0, 0x04, 1),
        BIT_CASE(vartel_cmd_stepper_move_t, abs_or_rel, 0, 0x80, 1),
        BIT_CASE(vartel_cmd_stepper_home_t, motor_id, 0, 0x7F, 127),
        BIT_CASE(vartel_stepper_cfg_t, motor_id, 0, 0x03, 3),
        BIT_CASE(vartel_stepper_cfg_t, flip_limit_orientation, 0, 0x08, 1),
        BIT_CASE(vartel_servo_cfg_t, motor_id, 0, 0x03, 3),
        BIT_CASE(vartel_servo_cfg_t, error, 0, 0x04, 1),
        BIT_CASE(vartel_cmd_gpio_write_t, state, 3, 0x01, 1),
        BIT_CASE(vartel_cmd_door_closed_t, door1, 0, 0x01, 1),
        BIT_CASE(vartel_cmd_door_closed_t, door2, 0, 0x02, 1),
        BIT_CASE(vartel_cmd_door_closed_t, door3, 0, 0x04, 1),
        BIT_CASE(vartel_cmd_door_closed_t, ext_button, 0, 0x08, 1),
    };
}

// Holds no state; it only gives the three tests below their BitCase, so each of them runs once for
// every entry of AllBitFields.
class BitFieldLayout : public ::testing::TestWithParam<BitCase> {};

// Starting from zeros and comparing the whole record catches a field that is too wide, misplaced
// or in the wrong byte.
TEST_P(BitFieldLayout, AllOnesSetsExactlyItsBits) {
    const BitCase& c = GetParam();
    Bytes bytes(c.size, 0x00);
    c.set(bytes, true);
    Bytes expected(c.size, 0x00);
    expected[c.byte] = c.mask;
    EXPECT_EQ(bytes, expected);
}

// The reverse start, all ones, shows that clearing a field leaves its neighbours set, which a test
// from zeros could not reveal.
TEST_P(BitFieldLayout, ZeroClearsExactlyItsBits) {
    const BitCase& c = GetParam();
    Bytes bytes(c.size, 0xFF);
    c.set(bytes, false);
    Bytes expected(c.size, 0xFF);
    // The complement is computed as int, so it is cut back to one byte: mask 0x80 gives 0x7F.
    expected[c.byte] = static_cast<uint8_t>(0xFF & ~c.mask);
    EXPECT_EQ(bytes, expected);
}

TEST_P(BitFieldLayout, ReadsOnlyItsBits) {
    const BitCase& c = GetParam();
    Bytes only(c.size, 0x00);
    only[c.byte] = c.mask;
    EXPECT_EQ(c.get(only), c.max);
    // With every bit set except the field's own, a read that picked up a neighbouring bit would
    // not be 0.
    Bytes others(c.size, 0xFF);
    others[c.byte] = static_cast<uint8_t>(0xFF & ~c.mask);
    EXPECT_EQ(c.get(others), 0u);
}

INSTANTIATE_TEST_SUITE_P(Payloads, BitFieldLayout, ::testing::ValuesIn(AllBitFields()),
                         [](const ::testing::TestParamInfo<BitCase>& info) {
                             // Test names may hold only letters, digits and underscores and must
                             // be unique; the type and field names joined by the macro meet both
                             // rules.
                             return info.param.name;
                         });

// ---------------------------------------------------------------------------
// Whole records against literal bytes.

TEST(RecordLayout, StepperMove) {
    vartel_cmd_stepper_move_t move{};
    move.motor_id = 2;
    move.save = 1;
    move.abs_or_rel = RELATIVE;
    move.position = 1.0f;
    move.max_velocity = 2.5f;
    move.max_acceleration = -4.0f;
    // The first byte is 2 | 0x04 | 0x80 = 0x86. The floats follow at once from byte 1 with no
    // padding, low byte first: 1.0f is 0x3F800000, stored as 00 00 80 3F.
    const Bytes expected = {0x86, 0x00, 0x00, 0x80, 0x3F, 0x00, 0x00,
                            0x20, 0x40, 0x00, 0x00, 0x80, 0xC0};
    EXPECT_EQ(ToBytes(move), expected);

    const auto back = FromBytes<vartel_cmd_stepper_move_t>(expected);
    EXPECT_EQ(back.motor_id, 2u);
    EXPECT_EQ(back.save, 1u);
    EXPECT_EQ(back.abs_or_rel, RELATIVE);
    EXPECT_EQ(back.position, 1.0f);
    EXPECT_EQ(back.max_velocity, 2.5f);
    EXPECT_EQ(back.max_acceleration, -4.0f);
}

TEST(RecordLayout, StatusKeepsBitsWithoutAField) {
    // 0xE5 sets estop_active (0x01), limit_switch1 (0x04) and the top three bits, 0xE0, which have
    // no member here.
    const Bytes wire = {0xE5, 0xA5, 0x11, 0x22, 0x33, 0x44, 0x55, 0xFF};
    auto status = FromBytes<vartel_cmd_status_t>(wire);
    EXPECT_EQ(status.estop_active, 1u);
    EXPECT_EQ(status.limit_switch0, 0u);
    EXPECT_EQ(status.limit_switch1, 1u);
    EXPECT_EQ(status.limit_switch2, 0u);
    EXPECT_EQ(status.button0, 0u);
    EXPECT_EQ(status.stepper_status0, 0x11);
    EXPECT_EQ(status.servo_status2, 0xFF);
    status.button0 = 1;
    status.estop_active = 0;
    // Setting 0x10 and clearing 0x01 turns 0xE5 into 0xF4. The top three bits and byte 1 must
    // survive a change made through other members.
    EXPECT_EQ(ToBytes(status), (Bytes{0xF4, 0xA5, 0x11, 0x22, 0x33, 0x44, 0x55, 0xFF}));
}

TEST(RecordLayout, StepperCfgInsideCfg) {
    vartel_cmd_cfg_t cfg{};
    cfg.type = STEPPER;
    cfg.stepper.motor_id = 3;
    cfg.stepper.flip_limit_orientation = 1;
    cfg.stepper.microsteps = 16;
    cfg.stepper.steps_per_revolution = 200.0f;
    cfg.stepper.motor_max_velocity = 1.5f;
    cfg.stepper.motor_max_acceleration = 0.25f;
    cfg.stepper.homing_velocity = -1.0f;
    // Byte 0 is the cfg type; the stepper record starts at byte 1 with 3 | 0x08 = 0x0B. microsteps
    // takes two bytes, 10 00, and 200.0f (0x43480000) starts at byte 4.
    Bytes expected = {0x00, 0x0B, 0x10, 0x00, 0x00, 0x00, 0x48, 0x43, 0x00, 0x00,
                      0xC0, 0x3F, 0x00, 0x00, 0x80, 0x3E, 0x00, 0x00, 0x80, 0xBF};
    // The stepper fields end at byte 20. The rest of the 28-byte record is zero because cfg was
    // value-initialised.
    expected.resize(28, 0x00);
    EXPECT_EQ(ToBytes(cfg), expected);
}

TEST(RecordLayout, ServoCfgInsideCfg) {
    vartel_cmd_cfg_t cfg{};
    cfg.type = SERVO;
    cfg.servo.motor_id = 1;
    cfg.servo.error = 1;
    cfg.servo.min_position = 1.0f;
    cfg.servo.motor_max_acceleration = 100.0f;
    // 1 | 0x04 = 0x05 in byte 1, then min_position in bytes 4-7. The fields left at zero fill up
    // to byte 24, where 100.0f (0x42C80000) closes the record.
    Bytes expected = {0x01, 0x05, 0x00, 0x00, 0x00, 0x00, 0x80, 0x3F};
    expected.resize(24, 0x00);
    expected.insert(expected.end(), {0x00, 0x00, 0xC8, 0x42});
    EXPECT_EQ(ToBytes(cfg), expected);
}

TEST(RecordLayout, PeripheralRecords) {
    vartel_cmd_gpio_write_t gpio{};
    gpio.instance = 4;
    gpio.gpio_idx = 258;
    gpio.state = 1;
    // 258 is 0x0102, so its low byte 02 comes first, directly after the one-byte instance and
    // without alignment padding.
    EXPECT_EQ(ToBytes(gpio), (Bytes{0x04, 0x02, 0x01, 0x01}));

    vartel_cmd_temp_hum_read_t th{};
    th.instance = 1;
    th.temperature = 0xFFFF;
    th.humidity = 0x0102;
    EXPECT_EQ(ToBytes(th), (Bytes{0x01, 0xFF, 0xFF, 0x02, 0x01}));

    vartel_cmd_load_cell_read_t load{};
    load.instance = 7;
    load.load_mv = 5.0f;
    EXPECT_EQ(ToBytes(load), (Bytes{0x07, 0x00, 0x00, 0xA0, 0x40}));

    vartel_cmd_door_closed_t doors{};
    doors.door1 = 1;
    doors.door3 = 1;
    doors.ext_button = 1;
    // door1, door3 and ext_button are 0x01 | 0x04 | 0x08 = 0x0D; door2 (0x02) stays clear.
    EXPECT_EQ(ToBytes(doors), (Bytes{0x0D}));
}

TEST(RecordLayout, AckIsSignedLittleEndian) {
    vartel_rsp_ack_t ack{};
    ack.error = -1;
    EXPECT_EQ(ToBytes(ack), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
    // 0xFFFFFFEA in two's complement is -22, so negative error codes keep their sign when read
    // back.
    EXPECT_EQ(FromBytes<vartel_rsp_ack_t>(Bytes{0xEA, 0xFF, 0xFF, 0xFF}).error, -22);
}

TEST(RecordLayout, BootloaderResponseMembersStartAtOne) {
    const Bytes wire = {0x05, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
    const auto response = FromBytes<vartel_cmd_bootloader_response_t>(wire);
    EXPECT_EQ(response.type, ACK);
    EXPECT_EQ(response.version.running_version_major, 1);
    EXPECT_EQ(response.version.slot1_version_patch, 6);
    // version and status overlap: both read the bytes from offset 1 on, so the same 0x01 is also
    // running_version_major. type tells a reader which view applies.
    EXPECT_EQ(response.status.bytes[0], 1);
    EXPECT_EQ(response.status.bytes[4], 5);
}

TEST(RecordLayout, AudioBlockFloatsInOrder) {
    vartel_cmd_audio_data_t block{};
    for (int i = 0; i < 16; ++i) {
        block.magnitudes[i] = static_cast<float>(i);
    }
    const Bytes bytes = ToBytes(block);
    // Element i sits at byte 4 * i: element 1 is 1.0f at bytes 4-7, and element 15 is 15.0f
    // (0x41700000) at bytes 60-63, the end of the record.
    EXPECT_EQ(Bytes(bytes.begin() + 4, bytes.begin() + 8), (Bytes{0x00, 0x00, 0x80, 0x3F}));
    EXPECT_EQ(Bytes(bytes.begin() + 60, bytes.end()), (Bytes{0x00, 0x00, 0x70, 0x41}));
}

// The tag is union byte 28: inside the two 64-byte records, after the rest.
TEST(RecordLayout, UuidIsPayloadByte28) {
    vartel_msg_t msg{};
    msg.uuid = 0x5A;
    const Bytes bytes = ToBytes(msg);
    // The payload union starts at byte 18 of the message, so its byte 28 is message byte 46.
    EXPECT_EQ(bytes[46], 0x5A);
    EXPECT_EQ(msg.payload[28], 0x5A);
    EXPECT_EQ(msg.bootloader_data.data[28], 0x5A);

    vartel_cmd_audio_data_t block;
    std::memcpy(&block, msg.payload, sizeof block);
    uint8_t low[4];
    std::memcpy(low, &block.magnitudes[7], sizeof low);
    // magnitudes[7] covers payload bytes 28-31, so the uuid is its lowest byte. Setting uuid on an
    // audio message therefore alters that float.
    EXPECT_EQ(low[0], 0x5A);

    msg.bootloader_data.data[28] = 0x11;
    EXPECT_EQ(msg.uuid, 0x11);
}

}  // namespace
