// Device commands: the message every builder makes, the frame it becomes,
// and the frame every Vartel command function writes.
//
// The builder table pins each message byte for byte against literal bytes
// and then reads the encoded-and-decoded frame back through the payload
// records. The Vartel functions write into a Unix socket pair instead of
// can0, so their wiring (builder, argument order, destination) and their
// results are checked without CAN.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <ostream>
#include <vector>

#include "bus/vartel.h"
#include "protocol/vartel_commands.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Packed fields cannot bind to the const references that EXPECT_EQ takes:
// pass them through this by value.
template <typename T>
T Val(T value) {
    // The parameter is an aligned copy of the packed field, so the reference EXPECT_EQ binds
    // refers to ordinary storage.
    return value;
}

// Joins the parts in order, and an empty part adds nothing. Inside the outer braces a part such as
// {0x86} is a vector holding that one byte, not a vector of 0x86 elements.
Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// The parentheses matter: they select the constructor taking a count and a value. Braces would ask
// for a list of two elements instead.
Bytes Zeros(std::size_t n) { return Bytes(n, 0); }

// Single-precision values used below, little-endian.
const Bytes kF1 = {0x00, 0x00, 0x80, 0x3F};     // 1.0
// The payload cases use these written-out bytes, not floats copied from memory, so a builder that
// stores a float in another byte order fails the comparison.
const Bytes kF2 = {0x00, 0x00, 0x00, 0x40};     // 2.0
const Bytes kF3 = {0x00, 0x00, 0x40, 0x40};     // 3.0
const Bytes kFm05 = {0x00, 0x00, 0x00, 0xBF};   // -0.5
const Bytes kF100 = {0x00, 0x00, 0xC8, 0x42};   // 100.0
// 0.1 has no exact binary form; these bytes are the nearest float, 0x3DCCCCCD. The cases therefore
// pass 0.1f and compare with 0.1f, since the double 0.1 is a different value.
const Bytes kF01 = {0xCD, 0xCC, 0xCC, 0x3D};    // 0.1f
const Bytes kF200 = {0x00, 0x00, 0x48, 0x43};   // 200.0
const Bytes kF1000 = {0x00, 0x00, 0x7A, 0x44};  // 1000.0
const Bytes kF500 = {0x00, 0x00, 0xFA, 0x43};   // 500.0
// The sign is the top bit of the last byte: 0x42 in 90.0 becomes 0xC2 here, and the other three
// bytes are the same.
const Bytes kFm90 = {0x00, 0x00, 0xB4, 0xC2};   // -90.0
const Bytes kF90 = {0x00, 0x00, 0xB4, 0x42};    // 90.0
const Bytes kF2500 = {0x00, 0x40, 0x1C, 0x45};  // 2500.0
const Bytes kF60 = {0x00, 0x00, 0x70, 0x42};    // 60.0
const Bytes kF30 = {0x00, 0x00, 0xF0, 0x41};    // 30.0

// A configuration record whose 28 bytes are all distinct and nonzero,
// unnamed bits included: a write or read must carry it unchanged.
vartel_cmd_cfg_t PatternCfg() {
    vartel_cmd_cfg_t cfg;
    // Writing through a byte pointer also fills unnamed bits and the gaps between members, which
    // assigning the members one by one would leave undefined.
    uint8_t* bytes = reinterpret_cast<uint8_t*>(&cfg);
    for (std::size_t i = 0; i < sizeof cfg; ++i) {
        // For 28 bytes the values run from 0xE0 down to 0xC5. Byte 0 is thus neither STEPPER (0)
        // nor SERVO (1), so the cases using this record also show that the type passes through
        // without being checked.
        bytes[i] = static_cast<uint8_t>(0xE0 - i);
    }
    return cfg;
}

// Derived from PatternCfg, so the record that is sent and the bytes that are expected cannot drift
// apart.
Bytes PatternCfgBytes() {
    const vartel_cmd_cfg_t cfg = PatternCfg();
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&cfg);
    return Bytes(bytes, bytes + sizeof cfg);
}

// The bytes run from 0x80 to 0xBF, all different, so a shifted block or a tag written into it
// changes the comparison. Byte 28 is 0x9C, which BuildCases expects as the message's uuid.
vartel_cmd_bootloader_data_t PatternBlock() {
    vartel_cmd_bootloader_data_t block;
    for (std::size_t i = 0; i < sizeof block.data; ++i) {
        block.data[i] = static_cast<uint8_t>(0x80 + i);
    }
    return block;
}

Bytes PatternBlockBytes() {
    const vartel_cmd_bootloader_data_t block = PatternBlock();
    return Bytes(block.data, block.data + sizeof block.data);
}

// ---------------------------------------------------------------------------
// Builders.

struct BuildCase {
    // Becomes part of the test's name, so it must be unique in the list and made of letters and
    // digits, as GoogleTest requires.
    const char* name;
    // Called anew by each test, so no test sees a message that another one has used.
    std::function<vartel_msg_t()> build;
    vartel_cmd_type_t type;
    Bytes payload;  // all payload bytes, literal
    uint8_t uuid;   // for a 64-byte payload: its byte 28
    // Reads the decoded frame back field by field.
    std::function<void(const vartel_msg_t&)> fields;
};

// GoogleTest finds this through the namespace of BuildCase and prints the name for a failing
// parameter. Without it the report would show the raw bytes of the struct.
void PrintTo(const BuildCase& c, std::ostream* os) { *os << c.name; }

// The servo move case uses this too and reads its message through stepper_move. That relies on
// both moves having one layout at the same place in the payload union.
void ExpectMove(const vartel_msg_t& m, unsigned motor, unsigned save, abs_or_rel_t mode,
                float position, float velocity, float acceleration) {
    const vartel_cmd_stepper_move_t& r = m.stepper_move;
    // The bit-fields need no Val: a const reference to a bit-field binds to a temporary copy. The
    // floats below are packed members and do need it.
    EXPECT_EQ(r.motor_id, motor);
    EXPECT_EQ(r.save, save);
    EXPECT_EQ(r.abs_or_rel, mode);
    EXPECT_EQ(Val(r.position), position);
    EXPECT_EQ(Val(r.max_velocity), velocity);
    EXPECT_EQ(Val(r.max_acceleration), acceleration);
}

const std::vector<BuildCase>& BuildCases() {
    // Built once on the first call and kept until the program ends, so the returned reference
    // stays valid for each test that walks the list.
    static const std::vector<BuildCase> cases = {
        {"Heartbeat",
         [] { return BuildHeartbeat(); },
         HEARTBEAT,
         {0xFF},
         0,
         [](const vartel_msg_t& m) { EXPECT_EQ(m.heartbeat.value, 0xFF); }},
        {"EStopActive",
         [] { return BuildEStop(true); },
         ESTOP,
         {0x01},
         0,
         [](const vartel_msg_t& m) { EXPECT_EQ(m.estop.active, 1); }},
        {"EStopReleased",
         [] { return BuildEStop(false); },
         ESTOP,
         {0x00},
         0,
         [](const vartel_msg_t& m) { EXPECT_EQ(m.estop.active, 0); }},
        // Motor 6 keeps its low 2 bits (2); save is bit 2, RELATIVE bit 7.
        {"StepperMoveMasksMotor",
         [] { return BuildStepperMove(6, 1.0f, 2.0f, 3.0f, RELATIVE, true, 9); }, STEPPER_MOVE,
         Concat({{0x86}, kF1, kF2, kF3}), 9,
         [](const vartel_msg_t& m) { ExpectMove(m, 2, 1, RELATIVE, 1.0f, 2.0f, 3.0f); }},
        {"StepperMoveAbsolute",
         [] { return BuildStepperMove(1, -0.5f, 100.0f, 0.1f, ABSOLUTE, false, 0xFF); },
         STEPPER_MOVE, Concat({{0x01}, kFm05, kF100, kF01}), 0xFF,
         [](const vartel_msg_t& m) { ExpectMove(m, 1, 0, ABSOLUTE, -0.5f, 100.0f, 0.1f); }},
        // Only the low bit of an out-of-range mode and 2 bits of 255 survive.
        {"StepperMoveMasksMode",
         [] {
             return BuildStepperMove(255, 0.0f, 0.0f, 0.0f, static_cast<abs_or_rel_t>(0xFE), false,
                                     1);
         },
         STEPPER_MOVE, Concat({{0x03}, Zeros(12)}), 1,
         [](const vartel_msg_t& m) { ExpectMove(m, 3, 0, ABSOLUTE, 0.0f, 0.0f, 0.0f); }},
        {"ServoMoveHasNoSaveBit", [] { return BuildServoMove(6, 1.0f, 2.0f, 3.0f, RELATIVE, 9); },
         SERVO_MOVE, Concat({{0x82}, kF1, kF2, kF3}), 9,
         [](const vartel_msg_t& m) { ExpectMove(m, 2, 0, RELATIVE, 1.0f, 2.0f, 3.0f); }},
        {"ServoAttach",
         [] { return BuildServoAttach(3); },
         SERVO_ATTACH,
         {0x03},
         0,
         [](const vartel_msg_t& m) { EXPECT_EQ(m.servo_move.motor_id, 3); }},
        {"ServoAttachMasksMotor",
         [] { return BuildServoAttach(6); },
         SERVO_ATTACH,
         {0x02},
         0,
         [](const vartel_msg_t& m) { EXPECT_EQ(m.servo_move.motor_id, 2); }},
        {"ServoDetach",
         [] { return BuildServoDetach(7); },
         SERVO_DETACH,
         {0x03},
         0,
         [](const vartel_msg_t& m) { EXPECT_EQ(m.servo_move.motor_id, 3); }},
        // 200 = 0xC8 keeps 7 bits: 0x48.
        {"StepperHomeMasksMotor",
         [] { return BuildStepperHome(200, 4); },
         STEPPER_HOME,
         {0x48},
         4,
         [](const vartel_msg_t& m) { EXPECT_EQ(m.stepper_home.motor_id, 0x48); }},
        {"StepperHomeWidest",
         [] { return BuildStepperHome(127, 0); },
         STEPPER_HOME,
         {0x7F},
         0,
         [](const vartel_msg_t& m) { EXPECT_EQ(m.stepper_home.motor_id, 127); }},
        // Motor 1 | flip (bit 3) = 0x09, microsteps 16, four floats, 8 zero bytes.
        {"StepperCfgWrite",
         [] {
             // Byte 0 is the type, byte 1 the motor and flip bits, and bytes 2 and 3 hold 16 as 10
             // 00. The floats take bytes 4 to 19. The record is as long as its larger servo
             // variant, 28 bytes, so the last 8 have to be zero and not left over memory.
             return BuildCfgWrite(MakeStepperCfg(1, 16, 200.0f, 1000.0f, 500.0f, 100.0f, true),
                                  0x21);
         },
         CFG_WRITE, Concat({{0x00, 0x09, 0x10, 0x00}, kF200, kF1000, kF500, kF100, Zeros(8)}), 0x21,
         [](const vartel_msg_t& m) {
             EXPECT_EQ(m.cfg_write.type, STEPPER);
             // The variant to read follows from the type checked above; both variants share the
             // same bytes.
             const vartel_stepper_cfg_t& s = m.cfg_write.stepper;
             EXPECT_EQ(s.motor_id, 1);
             EXPECT_EQ(s.flip_limit_orientation, 1);
             EXPECT_EQ(Val(s.microsteps), 16);
             EXPECT_EQ(Val(s.steps_per_revolution), 200.0f);
             EXPECT_EQ(Val(s.motor_max_velocity), 1000.0f);
             EXPECT_EQ(Val(s.motor_max_acceleration), 500.0f);
             EXPECT_EQ(Val(s.homing_velocity), 100.0f);
         }},
        {"StepperCfgWriteMasksMotor",
         [] { return BuildCfgWrite(MakeStepperCfg(6, 0xFFFF, 0, 0, 0, 0, false), 0); }, CFG_WRITE,
         Concat({{0x00, 0x02, 0xFF, 0xFF}, Zeros(24)}), 0,
         [](const vartel_msg_t& m) {
             // Motor 6 is binary 110 and keeps its low two bits, 2. The dropped bit must not land
             // in a neighbouring field, and the widest microsteps value must not spill out of its
             // two bytes.
             EXPECT_EQ(m.cfg_write.stepper.motor_id, 2);
             EXPECT_EQ(m.cfg_write.stepper.flip_limit_orientation, 0);
             EXPECT_EQ(Val(m.cfg_write.stepper.microsteps), 0xFFFF);
         }},
        {"ServoCfgWrite",
         [] {
             // Six floats follow the four leading bytes, so this variant fills all 28 bytes and
             // has no zero tail. Bytes 2 and 3 belong to no argument and must be zero.
             return BuildCfgWrite(MakeServoCfg(6, -90.0f, 90.0f, 500.0f, 2500.0f, 60.0f, 30.0f),
                                  0x11);
         },
         CFG_WRITE, Concat({{0x01, 0x02, 0x00, 0x00}, kFm90, kF90, kF500, kF2500, kF60, kF30}),
         0x11,
         [](const vartel_msg_t& m) {
             EXPECT_EQ(m.cfg_write.type, SERVO);
             const vartel_servo_cfg_t& s = m.cfg_write.servo;
             EXPECT_EQ(s.motor_id, 2);
             // MakeServoCfg takes no argument for this bit, so it has to come out as 0 even with a
             // motor number that is too wide.
             EXPECT_EQ(s.error, 0);
             EXPECT_EQ(Val(s.min_position), -90.0f);
             EXPECT_EQ(Val(s.max_position), 90.0f);
             EXPECT_EQ(Val(s.min_pwm_duration_us), 500.0f);
             EXPECT_EQ(Val(s.max_pwm_duration_us), 2500.0f);
             EXPECT_EQ(Val(s.motor_max_velocity), 60.0f);
             EXPECT_EQ(Val(s.motor_max_acceleration), 30.0f);
         }},
        {"CfgWriteCopiesRecord", [] { return BuildCfgWrite(PatternCfg(), 0x5A); }, CFG_WRITE,
         PatternCfgBytes(), 0x5A,
         [](const vartel_msg_t& m) {
             const vartel_cmd_cfg_t cfg = PatternCfg();
             // The whole record is compared, since a check field by field would miss a change in
             // the unnamed bits.
             EXPECT_EQ(0, std::memcmp(&m.cfg_write, &cfg, sizeof cfg));
         }},
        {"CfgReadCopiesRecord", [] { return BuildCfgRead(PatternCfg()); }, CFG_READ,
         PatternCfgBytes(), 0,
         [](const vartel_msg_t& m) {
             const vartel_cmd_cfg_t cfg = PatternCfg();
             EXPECT_EQ(0, std::memcmp(&m.cfg_read, &cfg, sizeof cfg));
         }},
        {"ServoCfgQuery", [] { return BuildCfgRead(MakeCfgQuery(SERVO, 2)); }, CFG_READ,
         Concat({{0x01, 0x02}, Zeros(26)}), 0,
         [](const vartel_msg_t& m) {
             // A query carries just the motor kind and number; the remaining 26 bytes are zero.
             // The motor number is read through the variant that the type selects.
             EXPECT_EQ(m.cfg_read.type, SERVO);
             EXPECT_EQ(m.cfg_read.servo.motor_id, 2);
             EXPECT_EQ(m.cfg_read.servo.error, 0);
         }},
        {"StepperCfgQueryMasksMotor", [] { return BuildCfgRead(MakeCfgQuery(STEPPER, 7)); },
         CFG_READ, Concat({{0x00, 0x03}, Zeros(26)}), 0,
         [](const vartel_msg_t& m) {
             EXPECT_EQ(m.cfg_read.type, STEPPER);
             EXPECT_EQ(m.cfg_read.stepper.motor_id, 3);
             EXPECT_EQ(m.cfg_read.stepper.flip_limit_orientation, 0);
         }},
        {"Delay",
         [] { return BuildDelay(500, 3); },
         DELAY,
         {0xF4, 0x01},
         3,
         [](const vartel_msg_t& m) { EXPECT_EQ(Val(m.delay.delay), 500); }},
        {"DelayWidest",
         [] { return BuildDelay(0xFFFF, 0); },
         DELAY,
         {0xFF, 0xFF},
         0,
         [](const vartel_msg_t& m) { EXPECT_EQ(Val(m.delay.delay), 0xFFFF); }},
        {"FixedXyz",
         [] { return BuildFixedXyz(0xAB); },
         FIXED_XYZ,
         {0x00},
         0xAB,
         [](const vartel_msg_t& m) { EXPECT_EQ(m.fixed_xyz.reserved, 0); }},
        {"GPIOWriteHigh",
         [] { return BuildGPIOWrite(1, 5, true, 9); },
         GPIO_WRITE,
         {0x01, 0x05, 0x00, 0x01},
         9,
         [](const vartel_msg_t& m) {
             EXPECT_EQ(m.gpio_write.instance, 1);
             EXPECT_EQ(Val(m.gpio_write.gpio_idx), 5);
             EXPECT_EQ(m.gpio_write.state, 1);
         }},
        {"GPIOWriteLow",
         [] { return BuildGPIOWrite(0xFF, 0xABCD, false, 0); },
         GPIO_WRITE,
         {0xFF, 0xCD, 0xAB, 0x00},
         0,
         [](const vartel_msg_t& m) {
             // The instance is a full byte and keeps 0xFF, unlike the motor numbers, which are
             // masked. The index 0xABCD goes out low byte first as CD AB, so swapped bytes would
             // show.
             EXPECT_EQ(m.gpio_write.instance, 0xFF);
             EXPECT_EQ(Val(m.gpio_write.gpio_idx), 0xABCD);
             EXPECT_EQ(m.gpio_write.state, 0);
         }},
        {"ToneWrite",
         [] { return BuildToneWrite(0, 440, 250, 7); },
         TONE,
         {0x00, 0xB8, 0x01, 0xFA, 0x00},
         7,
         [](const vartel_msg_t& m) {
             // 440 is 0x01B8 and 250 is 0x00FA, each stored low byte first directly behind the
             // instance byte, without padding in between.
             EXPECT_EQ(m.tone.instance, 0);
             EXPECT_EQ(Val(m.tone.frequency_hz), 440);
             EXPECT_EQ(Val(m.tone.duration_ms), 250);
         }},
        {"AnalogOutWrite",
         [] { return BuildAnalogOutWrite(1, 3300, 1); },
         ANALOG_OUT,
         {0x01, 0xE4, 0x0C},
         1,
         [](const vartel_msg_t& m) {
             // 3300 is 0x0CE4 and is stored as E4 0C right behind the instance.
             EXPECT_EQ(m.analog_out.instance, 1);
             EXPECT_EQ(Val(m.analog_out.value_mv), 3300);
         }},
        {"LoadCellTare",
         [] { return BuildLoadCellTare(2, 3); },
         LOAD_CELL_TARE,
         {0x02},
         3,
         [](const vartel_msg_t& m) { EXPECT_EQ(m.load_cell_tare.instance, 2); }},
        {"RGBLEDWrite",
         [] { return BuildRGBLEDWrite(255, 128, 0, 7); },
         RGB_LED,
         {0xFF, 0x80, 0x00},
         7,
         [](const vartel_msg_t& m) {
             // Three different values are used, so exchanged colour channels cannot go unnoticed.
             EXPECT_EQ(m.rgb_led.red, 255);
             EXPECT_EQ(m.rgb_led.green, 128);
             EXPECT_EQ(m.rgb_led.blue, 0);
         }},
        {"BootloaderReboot",
         [] { return BuildBootloaderCommand(REBOOT); },
         BOOTLOADER_COMMAND,
         {0x03},
         0,
         [](const vartel_msg_t& m) { EXPECT_EQ(m.bootloader_command.type, REBOOT); }},
        {"BootloaderVersion",
         [] { return BuildBootloaderCommand(VERSION); },
         BOOTLOADER_COMMAND,
         {0x00},
         0,
         [](const vartel_msg_t& m) { EXPECT_EQ(m.bootloader_command.type, VERSION); }},
        // A byte no sub-command names goes out as it is.
        {"BootloaderUnnamedSubcommand",
         [] { return BuildBootloaderCommand(static_cast<vartel_bootloader_subcmd_t>(0xEE)); },
         BOOTLOADER_COMMAND,
         {0xEE},
         0,
         [](const vartel_msg_t& m) { EXPECT_EQ(m.bootloader_command.type, 0xEE); }},
        // 64 bytes, no tag: the message's uuid is byte 28 of the block.
        {"BootloaderData", [] { return BuildBootloaderData(PatternBlock()); }, BOOTLOADER_DATA,
         PatternBlockBytes(), 0x80 + 28,
         [](const vartel_msg_t& m) {
             // Every one of the 64 bytes must survive, byte 28 included, where a shorter message
             // would keep its tag.
             EXPECT_EQ(Bytes(m.bootloader_data.data, m.bootloader_data.data + 64),
                       PatternBlockBytes());
         }},
    };
    return cases;
}

// The fixture holds no state; it exists so that both tests below run once for each entry of
// BuildCases.
class Builders : public ::testing::TestWithParam<BuildCase> {};

// Looks at the message before it is encoded. The whole payload union is compared, so a builder
// that leaves bytes behind the payload uninitialised fails even where a send would not read them.
TEST_P(Builders, FillOnlyTypePayloadAndTag) {
    const BuildCase& c = GetParam();
    const vartel_msg_t msg = c.build();
    const std::size_t length = c.payload.size();

    EXPECT_EQ(msg.type, c.type);
    // Must hold before the rest makes sense, because the place of the tag and the amount of
    // padding below depend on this length.
    ASSERT_EQ(GetCmdLength(c.type), length);
    // The header a send never reads stays 0.
    EXPECT_EQ(msg.dst_id, 0);
    EXPECT_EQ(Val(msg.timestamp_ns), 0);
    EXPECT_EQ(Val(msg.index), 0);
    EXPECT_EQ(msg.uuid, c.uuid);
    // All 64 union bytes: the payload, the tag at byte 28, zeros elsewhere.
    Bytes expected = c.payload;
    // A delay of 500 with tag 3 becomes F4 01, then 26 zeros, then 03 at byte 28, then zeros up to
    // byte 63.
    expected.resize(kVartelPayloadBytes, 0);
    // A 64-byte payload already covers byte 28, so writing a tag there would overwrite part of it.
    // In that case the uuid is simply whatever the payload holds at that byte.
    if (length < kVartelPayloadBytes) {
        expected[kVartelUuidPayloadOffset] = c.uuid;
    }
    EXPECT_EQ(Bytes(msg.payload, msg.payload + kVartelPayloadBytes), expected);
}

// In memory the tag sits at byte 28, but in the frame it follows directly after the payload. This
// test pins that move, the identifier and the length, and then decodes the frame to show that the
// tag finds its way back.
TEST_P(Builders, EncodeToPayloadThenTag) {
    const BuildCase& c = GetParam();
    const std::size_t length = c.payload.size();
    // Not cleared, while the whole frame is compared below. EncodeFrame therefore has to write
    // each byte itself, padding included.
    uint8_t frame[kCanFdFrameBytes];
    EncodeFrame(c.build(), 3, frame);

    Bytes expected(kCanFdFrameBytes, 0);
    // The type goes above the 5-bit node number. The result is copied in the host's byte order,
    // not converted.
    const uint32_t id = (static_cast<uint32_t>(c.type) << 5) | 3u;
    std::memcpy(expected.data(), &id, sizeof id);
    std::copy(c.payload.begin(), c.payload.end(), expected.begin() + kCanFrameDataOffset);
    if (length < kVartelPayloadBytes) {
        expected[kCanFrameDataOffset + length] = c.uuid;
        // The stored length counts the payload and one tag byte before any CAN FD padding: a
        // stepper move gives 13 + 1 = 14, not 16.
        expected[kCanFrameLengthOffset] = static_cast<uint8_t>(length + 1);
    } else {
        // A full payload leaves no room for a tag, so the length is 64 and not 65.
        expected[kCanFrameLengthOffset] = 64;
    }
    EXPECT_EQ(Bytes(frame, frame + kCanFdFrameBytes), expected);

    // And back: the frame read through the payload records.
    vartel_msg_t decoded;
    // Gives defined values to members that decoding might not write, so the checks below cannot
    // pass by chance on old stack contents.
    std::memset(&decoded, 0, sizeof decoded);
    DecodeFrame(frame, decoded);
    EXPECT_EQ(decoded.type, c.type);
    // The destination is recovered from the low 5 bits of the identifier, where the encoder put
    // node 3.
    EXPECT_EQ(decoded.dst_id, 3);
    EXPECT_EQ(decoded.uuid, c.uuid);
    c.fields(decoded);
}

// The generator below turns each case's name into the test's suffix, so a failure names the
// command instead of an index.
INSTANTIATE_TEST_SUITE_P(Commands, Builders, ::testing::ValuesIn(BuildCases()),
                         [](const ::testing::TestParamInfo<BuildCase>& info) {
                             return std::string(info.param.name);
                         });

// The list of types is kept by hand, so a new command has to be added both here and to BuildCases.
// One case per type is enough: the stepper and servo configurations both count for CFG_WRITE.
TEST(CommandBuilders, CoverEveryCommandTheHostSends) {
    std::vector<vartel_cmd_type_t> covered;
    for (const BuildCase& c : BuildCases()) {
        covered.push_back(c.type);
    }
    for (vartel_cmd_type_t type :
         {HEARTBEAT, ESTOP, STEPPER_MOVE, SERVO_MOVE, SERVO_ATTACH, SERVO_DETACH, STEPPER_HOME,
          CFG_WRITE, CFG_READ, DELAY, FIXED_XYZ, GPIO_WRITE, TONE, ANALOG_OUT, LOAD_CELL_TARE,
          RGB_LED, BOOTLOADER_COMMAND, BOOTLOADER_DATA}) {
        EXPECT_NE(std::find(covered.begin(), covered.end(), type), covered.end())
            << "no case for type " << static_cast<int>(type);
    }
}

// The destination is not part of the message; the encoder keeps its low
// 5 bits, so 42 reaches node 10 with the very frame node 10 gets.
TEST(CommandDestination, EncoderKeepsLowFiveBits) {
    const vartel_msg_t msg = BuildGPIOWrite(1, 5, true, 9);
    struct {
        // Wider than the 5 bits the identifier offers, so that values such as 42 and 0xFFFF can be
        // passed in at all.
        uint16_t node;
        // The type contributes 0x160 and the node its low 5 bits: 42 & 31 = 10 gives 0x16A, 32 &
        // 31 = 0 gives 0x160, and 0xFFFF keeps 31 and gives 0x17F.
        uint32_t id;
    } const cases[] = {{3, 0x163},  {10, 0x16A}, {42, 0x16A},
                       {31, 0x17F}, {32, 0x160}, {0xFFFF, 0x17F}};
    uint8_t node10[kCanFdFrameBytes];
    // The reference frame for the comparison of everything behind the identifier.
    EncodeFrame(msg, 10, node10);
    for (const auto& c : cases) {
        uint8_t frame[kCanFdFrameBytes];
        EncodeFrame(msg, c.node, frame);
        uint32_t id = 0;
        std::memcpy(&id, frame, sizeof id);
        EXPECT_EQ(id, c.id) << "node " << c.node;
        // Skips the 4 identifier bytes. The rest must be the same for each destination, so the
        // node number leaves no trace in the length, payload or tag.
        EXPECT_EQ(0, std::memcmp(frame + 4, node10 + 4, kCanFdFrameBytes - 4)) << "node " << c.node;
    }
}

// ---------------------------------------------------------------------------
// Vartel command functions.

struct SendCase {
    const char* name;
    // Takes the bus by const reference, so a command function that is not const would not compile
    // here.
    std::function<int(const Vartel&)> send;
    // Made by the builder whose bytes the tests above pin. What is left to check is that the right
    // builder is called with the arguments in the right order.
    std::function<vartel_msg_t()> expected;  // the message it must send
    // The number after masking. The rows that send to 42 therefore expect 10, and the row that
    // sends to 255 expects 31.
    uint16_t node;                           // the node it must reach
};

void PrintTo(const SendCase& c, std::ostream* os) { *os << c.name; }

// Arguments differ from each other wherever they could, so a swapped
// argument changes the frame.
const std::vector<SendCase>& SendCases() {
    // Heartbeat and EStop take no node argument and must go to node 31. In the other rows the
    // first argument is the node, and most rows give it a value that differs from the motor or
    // instance, so mixing up the two changes the identifier or the payload.
    static const std::vector<SendCase> cases = {
        {"Heartbeat", [](const Vartel& v) { return v.Heartbeat(); },
         [] { return BuildHeartbeat(); }, 31},
        {"EStop", [](const Vartel& v) { return v.EStop(true); }, [] { return BuildEStop(true); },
         31},
        {"StepperMove",
         [](const Vartel& v) { return v.StepperMove(5, 6, 1.0f, 2.0f, 3.0f, RELATIVE, true, 9); },
         [] { return BuildStepperMove(6, 1.0f, 2.0f, 3.0f, RELATIVE, true, 9); }, 5},
        {"ServoMove",
         [](const Vartel& v) { return v.ServoMove(5, 1, 1.0f, 2.0f, 3.0f, RELATIVE, 9); },
         [] { return BuildServoMove(1, 1.0f, 2.0f, 3.0f, RELATIVE, 9); }, 5},
        {"ServoAttach", [](const Vartel& v) { return v.ServoAttach(4, 3); },
         [] { return BuildServoAttach(3); }, 4},
        {"ServoDetach", [](const Vartel& v) { return v.ServoDetach(4, 2); },
         [] { return BuildServoDetach(2); }, 4},
        {"StepperHome", [](const Vartel& v) { return v.StepperHome(6, 200, 8); },
         [] { return BuildStepperHome(200, 8); }, 6},
        {"CfgWrite", [](const Vartel& v) { return v.CfgWrite(7, PatternCfg(), 0x33); },
         [] { return BuildCfgWrite(PatternCfg(), 0x33); }, 7},
        {"StepperCfgWrite",
         [](const Vartel& v) {
             // The node comes first and the tag last. The arguments in between are passed on to
             // MakeStepperCfg in the same order, and the four floats all differ.
             return v.StepperCfgWrite(8, 1, 16, 200.0f, 1000.0f, 500.0f, 100.0f, true, 0x21);
         },
         [] {
             return BuildCfgWrite(MakeStepperCfg(1, 16, 200.0f, 1000.0f, 500.0f, 100.0f, true),
                                  0x21);
         },
         8},
        {"ServoCfgWrite",
         [](const Vartel& v) {
             return v.ServoCfgWrite(9, 2, -90.0f, 90.0f, 500.0f, 2500.0f, 60.0f, 30.0f, 0x11);
         },
         [] {
             return BuildCfgWrite(MakeServoCfg(2, -90.0f, 90.0f, 500.0f, 2500.0f, 60.0f, 30.0f),
                                  0x11);
         },
         9},
        {"CfgRead", [](const Vartel& v) { return v.CfgRead(11, PatternCfg()); },
         [] { return BuildCfgRead(PatternCfg()); }, 11},
        {"StepperCfgRead", [](const Vartel& v) { return v.StepperCfgRead(12, 3); },
         [] { return BuildCfgRead(MakeCfgQuery(STEPPER, 3)); }, 12},
        {"ServoCfgRead", [](const Vartel& v) { return v.ServoCfgRead(13, 2); },
         [] { return BuildCfgRead(MakeCfgQuery(SERVO, 2)); }, 13},
        {"Delay", [](const Vartel& v) { return v.Delay(14, 500, 3); },
         [] { return BuildDelay(500, 3); }, 14},
        {"SendToFixedXYZ", [](const Vartel& v) { return v.SendToFixedXYZ(15, 0xAB); },
         [] { return BuildFixedXyz(0xAB); }, 15},
        {"GPIOWrite", [](const Vartel& v) { return v.GPIOWrite(3, 1, 5, true, 9); },
         [] { return BuildGPIOWrite(1, 5, true, 9); }, 3},
        {"ToneWrite", [](const Vartel& v) { return v.ToneWrite(2, 4, 440, 250, 7); },
         [] { return BuildToneWrite(4, 440, 250, 7); }, 2},
        {"AnalogOutWrite", [](const Vartel& v) { return v.AnalogOutWrite(4, 1, 3300, 2); },
         [] { return BuildAnalogOutWrite(1, 3300, 2); }, 4},
        {"LoadCellTare", [](const Vartel& v) { return v.LoadCellTare(6, 2, 3); },
         [] { return BuildLoadCellTare(2, 3); }, 6},
        {"RGBLEDWrite", [](const Vartel& v) { return v.RGBLEDWrite(2, 255, 128, 1, 7); },
         [] { return BuildRGBLEDWrite(255, 128, 1, 7); }, 2},
        {"BootloaderCommand", [](const Vartel& v) { return v.BootloaderCommand(10, REBOOT); },
         [] { return BuildBootloaderCommand(REBOOT); }, 10},
        {"BootloaderData", [](const Vartel& v) { return v.BootloaderData(10, PatternBlock()); },
         [] { return BuildBootloaderData(PatternBlock()); }, 10},
        // Destinations above 31 keep their low 5 bits.
        {"GPIOWriteTo42", [](const Vartel& v) { return v.GPIOWrite(42, 1, 5, true, 9); },
         [] { return BuildGPIOWrite(1, 5, true, 9); }, 10},
        {"StepperMoveTo255",
         [](const Vartel& v) {
             // 255 & 31 is 31, which is the node this row expects.
             return v.StepperMove(255, 1, 1.0f, 2.0f, 3.0f, ABSOLUTE, false, 1);
         },
         [] { return BuildStepperMove(1, 1.0f, 2.0f, 3.0f, ABSOLUTE, false, 1); }, 31},
        {"BootloaderDataTo42", [](const Vartel& v) { return v.BootloaderData(42, PatternBlock()); },
         [] { return BuildBootloaderData(PatternBlock()); }, 10},
    };
    return cases;
}

// A Vartel whose descriptor is one end of a SOCK_SEQPACKET pair: each write
// of SendMessage arrives whole at the other end.
class VartelCommands : public ::testing::TestWithParam<SendCase> {
protected:
    void SetUp() override {
        int fds[2];
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no command is sent
        // without a valid pair. TearDown still runs; far_ is then -1, and closing that merely
        // fails.
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0) << errno;
        bus_.socket_fd = fds[0];
        far_ = fds[1];
    }
    void TearDown() override {
        close(bus_.socket_fd);
        close(far_);
    }
    // The next packet written, or an empty vector when there is none.
    Bytes NextPacket() {
        // Twice the size of a frame, because a packet longer than the buffer is cut to fit. With
        // an exact buffer an overlong write would look like a correct one.
        uint8_t buf[2 * kCanFdFrameBytes];
        // Does not block, so asking for a packet that was never sent returns at once instead of
        // hanging the test. No waiting is needed: on a local socket the packet is already queued
        // when the sender's write returns.
        const ssize_t n = recv(far_, buf, sizeof buf, MSG_DONTWAIT);
        return n > 0 ? Bytes(buf, buf + n) : Bytes();
    }

    Vartel bus_;
    // The receiving end of the pair, which the bus does not know about; the fixture closes it.
    int far_ = -1;
};

// The send runs first and its packet waits in the socket until NextPacket reads it. Comparing
// vectors checks the number of bytes too, so a short or long write fails.
TEST_P(VartelCommands, WriteOneFrame) {
    const SendCase& c = GetParam();
    ASSERT_EQ(c.send(bus_), 0);

    uint8_t expected[kCanFdFrameBytes];
    EncodeFrame(c.expected(), c.node, expected);
    EXPECT_EQ(NextPacket(), Bytes(expected, expected + kCanFdFrameBytes));
    // The second read must find nothing, which shows that the command made a single write.
    EXPECT_EQ(NextPacket(), Bytes()) << "more than one frame";
}

// Whatever SendMessage returns comes back unchanged: -EBADF with no socket,
// and the error of a socket that cannot send.
TEST_P(VartelCommands, ReturnWhatSendMessageReturns) {
    const SendCase& c = GetParam();
    // No socket was ever assigned to this object, so the call has to fail before anything is
    // written.
    Vartel closed;
    EXPECT_EQ(c.send(closed), -EBADF);

    const int fd = socket(AF_UNIX, SOCK_DGRAM, 0);  // unconnected: every write fails
    ASSERT_GE(fd, 0);
    Vartel unconnected;
    unconnected.socket_fd = fd;
    // SendMessage itself supplies the expected error, so the test does not depend on which error
    // number the system gives for an unconnected socket.
    const int send_result = unconnected.SendMessage(c.expected(), c.node);
    ASSERT_LT(send_result, 0);
    // The second error has to differ from the first. Otherwise a command that returned -EBADF for
    // each failure would pass both checks.
    ASSERT_NE(send_result, -EBADF);
    EXPECT_EQ(c.send(unconnected), send_result);
    close(fd);
}

// Both tests above run once for each row of SendCases, each time with a new fixture and a new
// socket pair, so no packet carries over from one command to the next.
INSTANTIATE_TEST_SUITE_P(Commands, VartelCommands, ::testing::ValuesIn(SendCases()),
                         [](const ::testing::TestParamInfo<SendCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
