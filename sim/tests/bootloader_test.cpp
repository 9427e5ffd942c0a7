/*
 * Drives the simulated bootloader through firmware transfers and checks every reply a host would
 * see: its type, result code, next expected block and state. Blocks come from BuildImageBlocks,
 * and tests that need a bad one alter a block before sending it. The usual order is START, the
 * header as block 0, the image blocks, END, FINALIZE and a reboot; most tests leave that path at
 * one point and check that the transfer can go on or is refused. Requests that must be refused are
 * rows of a table, all run by one parameterized test.
 */
#include "core/bootloader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "core/crc32.h"
#include "core/result_codes.h"

namespace vsim {
namespace {

using Blocks = std::vector<vartel_cmd_bootloader_data_t>;
using Reply = Bootloader::Reply;

constexpr FirmwareVersion kRunning{1, 0, 0};
constexpr FirmwareVersion kNew{2, 1, 3};

// 200 bytes: header + three full blocks of 56 + one of 32.
std::vector<uint8_t> Image() {
    // Since 7 is odd, i * 7 + 3 gives no value twice within 256 steps, so all 200 bytes differ.
    // Byte 36 is 255 and byte 37 wraps to 6. Blocks stored twice or in the wrong place therefore
    // change the image and can show up in its checksum.
    std::vector<uint8_t> image(200);
    for (std::size_t i = 0; i < image.size(); ++i) {
        image[i] = static_cast<uint8_t>(i * 7 + 3);
    }
    return image;
}

class BootloaderTest : public ::testing::Test {
protected:
    Bootloader boot{kRunning};
    Blocks blocks = BuildImageBlocks(kNew, Image());

    // Sends blocks [from, to) and expects each to be ACKed in order.
    void SendAll(std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i) {
            const Reply r = boot.OnData(blocks[i]);
            ASSERT_EQ(r.result, kOk) << "block " << i;
            ASSERT_EQ(r.type, ACK);
            ASSERT_EQ(r.answered, kDataAnswered);
            ASSERT_EQ(r.next_sequence, i + 1);
        }
    }
};

TEST(ImageFormat, CrcMatchesTheUsualCheckValue) {
    const uint8_t text[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(Crc32(text, sizeof text), 0xCBF43926u);
    // Feeding the first four bytes and passing that result in as the start value for the other
    // five must give the same checksum as one pass, so data can be summed piece by piece.
    EXPECT_EQ(Crc32(text + 4, 5, Crc32(text, 4)), 0xCBF43926u);
}

TEST(ImageFormat, BlocksCarrySequenceFillAndChecksum) {
    const Blocks blocks = BuildImageBlocks(kNew, Image());
    ASSERT_EQ(blocks.size(), 5u);
    const uint8_t* h = blocks[0].data;
    // The sequence number takes bytes 0 and 1, low byte first, byte 2 holds the fill count, and
    // the payload starts at byte 4. In the header block the payload is the magic, the version and,
    // from byte 12, the image length.
    EXPECT_EQ(h[0] | h[1] << 8, 0);
    EXPECT_EQ(h[2], kHeaderFillBytes);
    EXPECT_EQ(std::vector<uint8_t>(h + 4, h + 11),
              (std::vector<uint8_t>{'V', 'T', 'F', 'W', 2, 1, 3}));
    EXPECT_EQ(h[12] | h[13] << 8, 200);
    EXPECT_EQ(blocks[4].data[0], 4);
    // The three full blocks carry 168 of the 200 bytes, which leaves 32 for the last one.
    EXPECT_EQ(blocks[4].data[2], 200 - 3 * 56);
    for (const auto& b : blocks) {
        uint32_t crc;
        std::memcpy(&crc, b.data + kBlockCrcOffset, 4);
        EXPECT_EQ(crc, Crc32(b.data, kBlockCrcOffset));
    }
}

TEST_F(BootloaderTest, FullUpdateRunsTheNewImageAfterReboot) {
    EXPECT_EQ(boot.OnCommand(START).result, kOk);
    SendAll(0, blocks.size());
    const Reply end = boot.OnCommand(END);
    EXPECT_EQ(end.result, kOk);
    EXPECT_EQ(end.state, BootState::kComplete);
    EXPECT_EQ(boot.OnCommand(FINALIZE).result, kOk);

    const auto v = boot.Versions();
    // FINALIZE alone does not switch images: the new version shows up in slot 1 while the old one
    // is still running. Running() is expected to change only after Reboot().
    EXPECT_EQ(v.running_version_major, 1);
    EXPECT_EQ(v.slot1_version_major, 2);
    EXPECT_EQ(v.slot1_version_minor, 1);
    EXPECT_EQ(v.slot1_version_patch, 3);
    EXPECT_EQ(boot.OnCommand(REBOOT).result, kOk);
    boot.Reboot();
    EXPECT_EQ(boot.Running(), kNew);
    EXPECT_EQ(boot.State(), BootState::kIdle);
}

TEST_F(BootloaderTest, RebootWithoutFinalizeKeepsTheRunningImage) {
    boot.OnCommand(START);
    SendAll(0, blocks.size());
    boot.OnCommand(END);
    boot.Reboot();
    EXPECT_EQ(boot.Running(), kRunning);
    // Without FINALIZE the received image does not survive the reboot, although END had been sent:
    // slot 1 reads as version 0.
    EXPECT_EQ(boot.Versions().slot1_version_major, 0);
}

TEST_F(BootloaderTest, CorruptedBlockIsRefusedAndTheIntactRetryAccepted) {
    boot.OnCommand(START);
    SendAll(0, 2);
    // A copy is damaged, so blocks[2] stays intact for the retry. The block checksum is left as it
    // was and no longer fits the data.
    auto corrupted = blocks[2];
    corrupted.data[30] ^= 0x40;  // a bit flipped in transit
    const Reply nack = boot.OnData(corrupted);
    EXPECT_EQ(nack.type, NACK);
    EXPECT_EQ(nack.result, kBlockCrc);
    EXPECT_EQ(nack.next_sequence, 2);
    SendAll(2, blocks.size());
    EXPECT_EQ(boot.OnCommand(END).result, kOk);
}

TEST_F(BootloaderTest, RepeatedBlockIsAckedButStoredOnce) {
    boot.OnCommand(START);
    SendAll(0, 3);
    const Reply again = boot.OnData(blocks[1]);  // the host missed our ACK
    EXPECT_EQ(again.result, kOk);
    // The answer names block 3, the next one still needed, and not block 2, which would send the
    // host back over blocks already stored.
    EXPECT_EQ(again.next_sequence, 3);
    SendAll(3, blocks.size());
    EXPECT_EQ(boot.OnCommand(END).result, kOk);  // image CRC still matches
}

TEST_F(BootloaderTest, RepeatedHeaderOfAnotherImageIsRefusedAndChangesNothing) {
    boot.OnCommand(START);
    SendAll(0, 3);
    std::vector<uint8_t> other = Image();
    // Only the image checksum in the header can differ here, so a comparison of length and version
    // alone would miss the change.
    other.back() ^= 0xFF;  // same length and version, another image checksum
    const Reply refused = boot.OnData(BuildImageBlocks(kNew, other)[0]);
    EXPECT_EQ(refused.type, NACK);
    EXPECT_EQ(refused.result, kBadHeader);
    EXPECT_EQ(refused.next_sequence, 3);
    EXPECT_EQ(refused.state, BootState::kReceiving);
    const Reply same = boot.OnData(blocks[0]);  // a host resuming this image
    EXPECT_EQ(same.result, kOk);
    EXPECT_EQ(same.next_sequence, 3);
    SendAll(3, blocks.size());
    EXPECT_EQ(boot.OnCommand(END).result, kOk);
}

TEST_F(BootloaderTest, InjectedNackHitsOnceThenTheBlockGoesThrough) {
    // The fault is set before START, so it has to survive the start of a transfer. Blocks 0 to 2
    // pass untouched, and the second try of block 3 succeeds.
    boot.InjectNackOnce(3);
    boot.OnCommand(START);
    SendAll(0, 3);
    const Reply nack = boot.OnData(blocks[3]);
    EXPECT_EQ(nack.result, kInjectedFault);
    EXPECT_EQ(nack.next_sequence, 3);
    SendAll(3, blocks.size());
}

TEST_F(BootloaderTest, IncompleteImageCanBeCompletedAfterTheRefusedEnd) {
    boot.OnCommand(START);
    SendAll(0, 3);
    const Reply end = boot.OnCommand(END);
    EXPECT_EQ(end.result, kImageIncomplete);
    EXPECT_EQ(end.next_sequence, 3);
    // An early END keeps the transfer open, so the host can carry on at block 3. A wrong image
    // checksum is different: the image_checksum_mismatch case ends in kIdle with block 0 next.
    EXPECT_EQ(end.state, BootState::kReceiving);
    SendAll(3, blocks.size());
    EXPECT_EQ(boot.OnCommand(END).result, kOk);
}

// Each case runs a transfer up to the request that must be refused.
struct RefusalCase {
    const char* name;
    // Gets its own bootloader and blocks, which it may alter freely, and returns the reply to the
    // one request that must be refused.
    std::function<Reply(Bootloader&, Blocks&)> run;
    int32_t result;
    uint16_t next_sequence;
    BootState state;
};

// Sends START and the first count blocks without checking any reply, so a refusal along the way
// goes unnoticed unless it is the last one. Cases that expect the final block to be refused use
// the returned reply directly.
Reply SendUpTo(Bootloader& b, const Blocks& blocks, std::size_t count) {
    b.OnCommand(START);
    Reply last{};
    for (std::size_t i = 0; i < count; ++i) {
        last = b.OnData(blocks[i]);
    }
    return last;
}

const RefusalCase kRefusals[] = {
    {"block_before_start", [](Bootloader& b, Blocks& bl) { return b.OnData(bl[0]); }, kBootState, 0,
     BootState::kIdle},
    {"skipped_block",
     [](Bootloader& b, Blocks& bl) {
         SendUpTo(b, bl, 2);
         return b.OnData(bl[3]);
     },
     kBlockSequence, 2, BootState::kReceiving},
    {"image_block_before_header",
     [](Bootloader& b, Blocks& bl) {
         b.OnCommand(START);
         return b.OnData(bl[1]);
     },
     kBlockSequence, 0, BootState::kReceiving},
    {"block_past_the_image",
     [](Bootloader& b, Blocks& bl) {
         SendUpTo(b, bl, bl.size());
         auto extra = bl[4];
         extra.data[0] = 5;
         // After any change to a block it has to be sealed again so that its checksum fits.
         // Otherwise the refusal would be kBlockCrc and the check this case is after would not be
         // reached.
         SealBlock(extra);
         return b.OnData(extra);
     },
     kBlockSequence, 5, BootState::kReceiving},
    {"bad_magic",
     [](Bootloader& b, Blocks& bl) {
         bl[0].data[4] = 'X';
         SealBlock(bl[0]);
         return SendUpTo(b, bl, 1);
     },
     kBadHeader, 0, BootState::kReceiving},
    {"image_too_large",
     [](Bootloader& b, Blocks& bl) {
         // One byte over the limit, the smallest length that must be refused. The length sits 8
         // bytes into the payload, which itself starts at byte 4.
         const uint32_t length = kMaxImageBytes + 1;
         std::memcpy(bl[0].data + 4 + 8, &length, 4);
         SealBlock(bl[0]);
         return SendUpTo(b, bl, 1);
     },
     kBadHeader, 0, BootState::kReceiving},
    {"wrong_fill_count",
     [](Bootloader& b, Blocks& bl) {
         bl[4].data[2] = 56;  // the last block holds 32
         SealBlock(bl[4]);
         return SendUpTo(b, bl, 5);
     },
     kBadArgument, 4, BootState::kReceiving},
    {"image_checksum_mismatch",
     [](Bootloader& b, Blocks& bl) {
         // Every block is valid by itself and gets accepted. The mismatch can only be found at
         // END, once the whole image has been summed.
         bl[0].data[4 + 12] ^= 1;  // header claims another CRC
         SealBlock(bl[0]);
         SendUpTo(b, bl, bl.size());
         return b.OnCommand(END);
     },
     kImageCrc, 0, BootState::kIdle},
    {"finalize_before_end",
     [](Bootloader& b, Blocks& bl) {
         // All five blocks are stored, but END has not confirmed the image, so FINALIZE is refused
         // and the transfer stays open.
         SendUpTo(b, bl, bl.size());
         return b.OnCommand(FINALIZE);
     },
     kBootState, 5, BootState::kReceiving},
    {"end_without_start", [](Bootloader& b, Blocks&) { return b.OnCommand(END); }, kBootState, 0,
     BootState::kIdle},
    {"host_sends_ack", [](Bootloader& b, Blocks&) { return b.OnCommand(ACK); }, kBootState, 0,
     BootState::kIdle},
};

class RefusalTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(RefusalTest, IsNackedWithCodeAndResumePoint) {
    const RefusalCase& c = GetParam();
    Bootloader boot{kRunning};
    Blocks blocks = BuildImageBlocks(kNew, Image());
    const Reply r = c.run(boot, blocks);
    EXPECT_EQ(r.type, NACK);
    EXPECT_EQ(r.result, c.result) << ResultName(r.result);
    EXPECT_EQ(r.next_sequence, c.next_sequence);
    EXPECT_EQ(r.state, c.state);
    // Whatever was refused, the running firmware must stay the same.
    EXPECT_EQ(boot.Running(), kRunning);
}

INSTANTIATE_TEST_SUITE_P(Cases, RefusalTest, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<RefusalCase>& info) {
                             // Googletest builds the test names from these strings, so each case
                             // name must be unique and use only letters, digits and underscores.
                             return std::string(info.param.name);
                         });

TEST(BootloaderEncoding, StatusBytesCarryAnsweredNextResultAndState) {
    // 0x1234 has two different bytes, so a swapped byte order would show: the low byte 0x34 must
    // come first. The expected bytes are the answered type (26), the next block in two bytes, the
    // result (8) and the state (1).
    const Reply r{NACK, kDataAnswered, 0x1234, kBlockCrc, BootState::kReceiving};
    const vartel_cmd_bootloader_response_t e = Bootloader::Encode(r);
    EXPECT_EQ(e.type, NACK);
    EXPECT_EQ(std::vector<uint8_t>(e.status.bytes, e.status.bytes + 5),
              (std::vector<uint8_t>{26, 0x34, 0x12, 8, 1}));
}

}  // namespace
}  // namespace vsim
