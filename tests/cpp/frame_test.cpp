// Command length table and the record <-> frame mapping, without a socket.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "protocol/command_table.h"
#include "protocol/vartel_msg.h"
#include "unassigned_code.h"

namespace {

using Frame = uint8_t[kCanFdFrameBytes];

// Clears the whole object, union and header alike, so a test can later tell a field that
// DecodeFrame wrote from one it left alone.
vartel_msg_t ZeroMsg() {
    vartel_msg_t msg;
    std::memset(&msg, 0, sizeof msg);
    return msg;
}

// Reads the first four bytes in host byte order. The copy avoids casting a byte array to uint32_t,
// which could break alignment and aliasing rules.
uint32_t IdOf(const Frame& frame) {
    uint32_t id;
    std::memcpy(&id, frame, sizeof id);
    return id;
}

std::vector<uint8_t> Data(const Frame& frame) {
    return std::vector<uint8_t>(frame + kCanFrameDataOffset, frame + kCanFdFrameBytes);
}

// Message whose payload bytes are 0x10, 0x11, ... so every copied byte is
// recognisable.
vartel_msg_t Patterned(vartel_cmd_type_t type, uint8_t uuid) {
    vartel_msg_t msg = ZeroMsg();
    msg.type = type;
    for (std::size_t i = 0; i < kVartelPayloadBytes; ++i) {
        msg.payload[i] = static_cast<uint8_t>(0x10 + i);
    }
    // Must follow the loop: uuid shares storage with payload[28], so this replaces the pattern
    // value 0x2C there. In the other order the loop would overwrite the tag.
    msg.uuid = uuid;
    return msg;
}

TEST(CmdLength, HoldsExactlyTheAssignedCodes) {
    // Pairs of code and payload length. The length leaves out the tag byte: STATUS is 8 here,
    // while its encoded frame carries length 9.
    const std::pair<int, int> expected[] = {
        {0, 1},  {1, 8},   {2, 13}, {3, 13}, {4, 1},  {5, 28},  {6, 28}, {7, 28},
        {8, 5},  {9, 5},   {10, 5}, {11, 4}, {12, 5}, {13, 3},  {14, 5}, {15, 1},
        {16, 4}, {17, 64}, {18, 4}, {19, 3}, {20, 1}, {22, 12}, {23, 6}, {24, 1},
        {25, 7}, {26, 64}, {27, 2}, {28, 1}, {29, 1}, {30, 1},  {48, 4}, {63, 1},
    };
    std::set<int> assigned;
    for (const auto& [code, length] : expected) {
        EXPECT_EQ(GetCmdLength(static_cast<vartel_cmd_type_t>(code)), length) << "code " << code;
        assigned.insert(code);
    }
    // Runs through all 256 values a one-byte code can take, so codes from 64 up must give 0 too
    // and not fall back to the entry of their low six bits.
    for (int code = 0; code < 256; ++code) {
        if (assigned.count(code) == 0) {
            EXPECT_EQ(GetCmdLength(static_cast<vartel_cmd_type_t>(code)), 0) << "code " << code;
        }
    }
}

TEST(CmdLength, FirstLookupFromManyThreadsAgrees) {
    // The table may already be built by an earlier test; either way every
    // thread must see the complete table.
    int table_sum = 0;
    // The expected sum comes from kVartelCommands itself; with the lengths listed in the test
    // above it is 329. A thread that read a half-filled table would end up with less.
    for (const VartelCommandDesc& c : kVartelCommands) table_sum += VartelPayloadLength(c);
    std::vector<std::thread> threads;
    std::vector<int> sums(8, 0);
    for (std::size_t t = 0; t < sums.size(); ++t) {
        // Each thread adds only to its own element, and the vector is not resized while they run,
        // so no lock is needed. t is captured by value because the loop goes on changing it.
        threads.emplace_back([&sums, t] {
            for (int code = 0; code < 256; ++code) {
                sums[t] += GetCmdLength(static_cast<vartel_cmd_type_t>(code));
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int sum : sums) EXPECT_EQ(sum, table_sum);
}

// One expected frame. id is the low six bits of type shifted left by 5, plus the low five bits of
// node; length_byte is payload_bytes, plus one if tagged. name becomes part of the test name, so
// it must be unique and hold only letters, digits and underscores.
struct EncodeCase {
    const char* name;
    uint8_t type;
    uint16_t node;
    uint32_t id;
    uint8_t length_byte;
    std::size_t payload_bytes;  // copied from the record
    bool tagged;
};

class Encode : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(Encode, IdentifierLengthPayloadTagAndZeros) {
    const EncodeCase& c = GetParam();
    vartel_msg_t msg = Patterned(static_cast<vartel_cmd_type_t>(c.type), 0x5A);
    msg.dst_id = 7;  // never read on send
    msg.timestamp_ns = -1;
    msg.index = -1;
    Frame frame;
    // Starts from a non-zero fill, so a byte that EncodeFrame fails to write shows up as 0xEE in
    // the zero checks below.
    std::memset(frame, 0xEE, sizeof frame);
    EncodeFrame(msg, c.node, frame);

    EXPECT_EQ(IdOf(frame), c.id);
    EXPECT_EQ(frame[4], c.length_byte);
    EXPECT_EQ(frame[5], 0);
    EXPECT_EQ(frame[6], 0);
    EXPECT_EQ(frame[7], 0);
    const std::vector<uint8_t> data = Data(frame);
    // Data bytes fall into three ranges: payload, then one tag byte if tagged, then zeros. For
    // STATUS these are bytes 0-7, byte 8 and bytes 9-63. An untagged 64-byte payload fills the
    // first range completely.
    for (std::size_t i = 0; i < 64; ++i) {
        uint8_t want = 0;
        if (i < c.payload_bytes) {
            want = msg.payload[i];
        } else if (c.tagged && i == c.payload_bytes) {
            want = 0x5A;
        }
        EXPECT_EQ(data[i], want) << "data byte " << i;
    }
}

// Worked identifiers: STATUS is code 1, so node 3 gives (1 << 5) | 3 = 0x023; BOOTLOADER_DATA is
// 26, so node 10 gives 0x340 | 10 = 0x34A. Node 33 is 0b100001, and its low five bits leave 1.
INSTANTIATE_TEST_SUITE_P(
    Frames, Encode,
    ::testing::Values(
        EncodeCase{"status_node3", STATUS, 3, 0x023, 9, 8, true},
        EncodeCase{"heartbeat_node31", HEARTBEAT, 31, 0x7FF, 2, 1, true},
        EncodeCase{"node33_is_node1", STATUS, 33, 0x021, 9, 8, true},
        EncodeCase{"node_65535_keeps_low_5_bits", ESTOP, 0xFFFF, 0x01F, 2, 1, true},
        // 64 keeps its low 6 bits (0) in the identifier but is looked up
        // whole: unassigned, so only the tag travels.
        EncodeCase{"type64_travels_as_0_with_tag_only", 64, 2, 0x002, 1, 0, true},
        EncodeCase{"unassigned_tag_only", UnassignedCode(), 4, UnassignedId(4), 1, 0, true},
        EncodeCase{"cfg_write_tag_at_28", CFG_WRITE, 1, 0x0A1, 29, 28, true},
        EncodeCase{"bootloader_data_no_tag", BOOTLOADER_DATA, 10, 0x34A, 64, 64, false},
        EncodeCase{"audio_block_no_tag", AUDIO_MAGNITUDE_DATA_CONT, 0, 0x220, 64, 64, false},
        EncodeCase{"acknowledge", ACKNOWLEDGE, 5, 0x605, 5, 4, true}),
    [](const ::testing::TestParamInfo<EncodeCase>& info) { return std::string(info.param.name); });

TEST(Encode, StatusLiteralFrame) {
    vartel_msg_t msg = ZeroMsg();
    msg.type = STATUS;
    const uint8_t payload[8] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
    std::memcpy(msg.payload, payload, sizeof payload);
    msg.uuid = 0x5A;
    Frame frame;
    EncodeFrame(msg, 3, frame);
    // Identifier 0x23 in little-endian order, length 9 at byte 4, payload from byte 8 and the tag
    // at byte 16. The frame was not initialised, so the zeros checked after this must come from
    // EncodeFrame.
    const uint8_t head[17] = {0x23, 0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x01,
                              0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x5A};
    EXPECT_EQ(0, std::memcmp(frame, head, sizeof head));
    for (std::size_t i = sizeof head; i < kCanFdFrameBytes; ++i) EXPECT_EQ(frame[i], 0);
}

TEST(Encode, SixtyFourBytePayloadCarriesUuidAsByte28) {
    vartel_msg_t msg = Patterned(BOOTLOADER_DATA, 0x7F);
    Frame frame;
    EncodeFrame(msg, 10, frame);
    // A 64-byte payload leaves no data byte for a separate tag. The uuid still travels, because it
    // overlays payload byte 28 and is copied along with the rest.
    EXPECT_EQ(frame[kCanFrameDataOffset + 28], 0x7F);
    EXPECT_EQ(frame[kCanFrameDataOffset + 63], 0x10 + 63);
}

// A received frame: identifier word, then data bytes; everything else zero.
void MakeFrame(Frame& frame, uint32_t id, std::initializer_list<uint8_t> data,
               uint8_t length_byte = 0) {
    std::memset(frame, 0, sizeof frame);
    std::memcpy(frame, &id, sizeof id);
    frame[4] = length_byte;
    std::size_t i = 0;
    // Does no bounds check, so a caller may pass at most 64 data bytes.
    for (uint8_t b : data) frame[kCanFrameDataOffset + i++] = b;
}

TEST(Decode, IdentifierSplitsIntoTypeAndNode) {
    const struct {
        uint32_t id;
        uint8_t type;
        uint8_t node;
    } cases[] = {
        {0x7E5, HEARTBEAT, 5},
        {0x023, STATUS, 3},
        {0x1FFFF823u | 0x80000000u, STATUS, 3},  // extended frame: only bits 0-10 count
        {UnassignedId(4), UnassignedCode(), 4},
        {0x800, ESTOP, 0},
    };
    // Type is bits 5-10 and node bits 0-4: 0x7E5 gives 63 (HEARTBEAT) and 5. In 0x800 only bit 11
    // is set, which is ignored, so both parts are 0.
    for (const auto& c : cases) {
        Frame frame;
        MakeFrame(frame, c.id, {});
        vartel_msg_t msg = ZeroMsg();
        DecodeFrame(frame, msg);
        EXPECT_EQ(msg.type, c.type) << std::hex << c.id;
        EXPECT_EQ(msg.dst_id, c.node) << std::hex << c.id;
    }
}

TEST(Decode, UnassignedTypeTakesTagFromDataByte0AndCopiesNothing) {
    Frame frame;
    MakeFrame(frame, UnassignedId(2), {0x99, 0x11, 0x22});
    // Starts from a filled record, so a payload copy would show: data byte 0 is 0x99 but
    // payload[0] must keep 0x10. With a table length of 0, the tag position is data byte 0.
    vartel_msg_t msg = Patterned(STATUS, 0);
    DecodeFrame(frame, msg);
    EXPECT_EQ(msg.type, UnassignedCode());
    EXPECT_EQ(msg.uuid, 0x99);
    EXPECT_EQ(msg.payload[0], 0x10);  // untouched
    EXPECT_EQ(msg.payload[1], 0x11);
}

TEST(Decode, LengthComesFromTheTableNotTheFrame) {
    // STEPPER_MOVE is 13 bytes; the frame claims 16.
    Frame frame;
    // The table's 13 puts the tag at data byte 13, which is 0xAB. Trusting the claimed 16 would
    // take it from data byte 16, which is zero here.
    MakeFrame(frame, (STEPPER_MOVE << 5) | 1,
              {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0xAB, 0xCD, 0xEF}, 16);
    vartel_msg_t msg = ZeroMsg();
    DecodeFrame(frame, msg);
    for (uint8_t i = 0; i < 13; ++i) EXPECT_EQ(msg.payload[i], i);
    EXPECT_EQ(msg.uuid, 0xAB);
    EXPECT_EQ(msg.payload[13], 0);  // beyond payload and tag: not copied
}

TEST(Decode, ShortPayloadLeavesEarlierBytesAndSetsTag) {
    vartel_msg_t msg = Patterned(CFG_RESPONSE, 0x33);
    Frame frame;
    MakeFrame(frame, (ESTOP << 5) | 1, {0x01, 0x42});
    DecodeFrame(frame, msg);
    EXPECT_EQ(msg.type, ESTOP);
    EXPECT_EQ(msg.payload[0], 0x01);
    // A reused record keeps what the previous message left past the new payload. The loop stops
    // before 28 because that byte is the uuid, which the one-byte ESTOP payload is followed by at
    // data byte 1.
    for (std::size_t i = 1; i < 28; ++i) EXPECT_EQ(msg.payload[i], 0x10 + i) << i;
    EXPECT_EQ(msg.uuid, 0x42);
}

TEST(Decode, SixtyFourBytesFillUnionIncludingUuid) {
    Frame frame;
    MakeFrame(frame, (AUDIO_MAGNITUDE_DATA_CONT << 5) | 9, {});
    for (std::size_t i = 0; i < 64; ++i) frame[kCanFrameDataOffset + i] = static_cast<uint8_t>(i);
    vartel_msg_t msg = ZeroMsg();
    msg.timestamp_ns = 77;
    DecodeFrame(frame, msg);
    // No tag is read for this type; uuid is 28 because data byte 28 was copied over it.
    EXPECT_EQ(msg.uuid, 28);
    EXPECT_EQ(msg.payload[63], 63);
    EXPECT_EQ(msg.timestamp_ns, 77);  // header beyond type/dst_id untouched
}

TEST(Decode, ClassicFrameReadsZerosBeyondEightBytes) {
    // A classic frame fills 16 bytes of the zeroed buffer: CFG_RESPONSE's
    // 28 bytes take 8 real bytes, then zeros, and the tag is a zero too.
    Frame frame;
    MakeFrame(frame, (CFG_RESPONSE << 5) | 2, {1, 2, 3, 4, 5, 6, 7, 8}, 8);
    vartel_msg_t msg = Patterned(STATUS, 0x55);
    DecodeFrame(frame, msg);
    for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(msg.payload[i], i + 1);
    for (std::size_t i = 8; i < 28; ++i) EXPECT_EQ(msg.payload[i], 0);
    // The tag is taken from data byte 28, far past the 8 received, so the zero there replaces the
    // 0x55 set above.
    EXPECT_EQ(msg.uuid, 0);
}

TEST(RoundTrip, EveryAssignedTypeSurvivesEncodeDecode) {
    for (const VartelCommandDesc& c : kVartelCommands) {
        const vartel_cmd_type_t type = c.type;
        const std::size_t length = VartelPayloadLength(c);
        vartel_msg_t sent = Patterned(type, 0xC3);
        Frame frame;
        EncodeFrame(sent, 17, frame);
        vartel_msg_t got = ZeroMsg();
        DecodeFrame(frame, got);
        EXPECT_EQ(got.type, type);
        // 17 fits in the five node bits, so it comes back unchanged; a node of 32 or more would
        // not.
        EXPECT_EQ(got.dst_id, 17);
        // Compares only the type's own length: past it, sent still holds the pattern while got is
        // zero. For 64-byte types this already covers uuid as byte 28, hence the condition on the
        // tag check.
        EXPECT_EQ(0, std::memcmp(got.payload, sent.payload, length)) << int(type);
        if (length < 64) {
            EXPECT_EQ(got.uuid, 0xC3) << int(type);
        }
    }
}

}  // namespace
