// The simulated bootloader: firmware image format and the update state
// machine of one node.
//
// Image transfer: BOOTLOADER_DATA frames carry 64-byte blocks; the host
// sends block 0 (the header) and then blocks 1..N with the image bytes, each
// block answered by one BOOTLOADER_RESPONSE (ACK or NACK). Block layout:
//
//   bytes 0-1    sequence number, uint16 little-endian (0 = header)
//   byte  2      bytes used in the fill area (header: 16; image: 56, the
//                last block the remainder)
//   byte  3      0
//   bytes 4-59   fill area, unused bytes 0
//   bytes 60-63  CRC-32 of bytes 0-59, little-endian
//
// Header fill: magic "VTFW", version major, minor, patch, 0, image length
// (uint32 LE, 1..kMaxImageBytes), CRC-32 of the image (uint32 LE).
// Byte 28 of a block (the message's tag byte) is ordinary fill data.
//
// A block before the expected one is a repeat (its reply was lost): ACKed
// again, not stored; a repeated header (block 0) must equal the stored one,
// else it is refused with kBadHeader and the transfer is left as it was.
//
// Response status (the 5 status bytes of vartel_cmd_bootloader_response_t):
//   byte 0     what is answered: the sub-command code, or 26 (BOOTLOADER_DATA)
//   bytes 1-2  next block sequence number expected (uint16 LE)
//   byte 3     result code (core/result_codes.h), 0 with ACK
//   byte 4     state after the request (BootState)
//
// Not thread-safe; one instance per node, owned by the node.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "protocol/command_table.h"
#include "protocol/payloads.h"

namespace vsim {

constexpr uint32_t kImageMagic = 0x57465456;  // "VTFW" little-endian
constexpr std::size_t kBlockFillBytes = 56;
constexpr std::size_t kBlockFillOffset = 4;
constexpr std::size_t kBlockCrcOffset = 60;
constexpr std::size_t kHeaderFillBytes = 16;
constexpr uint32_t kMaxImageBytes = 256 * 1024;
// Status byte 0 for a data block: the code of BOOTLOADER_DATA.
constexpr uint8_t kDataAnswered = BOOTLOADER_DATA;

struct FirmwareVersion {
    uint8_t major = 0;
    uint8_t minor = 0;
    uint8_t patch = 0;
    bool operator==(const FirmwareVersion& o) const {
        return major == o.major && minor == o.minor && patch == o.patch;
    }
};

enum class BootState : uint8_t {
    kIdle = 0,       // no transfer
    kReceiving = 1,  // START accepted, blocks arriving
    kComplete = 2,   // END accepted: every block arrived and the image CRC matches
    kFinalized = 3,  // FINALIZE accepted: the image is in slot 1
};

// The blocks of an image in the format above: header first. For tests and
// host tools; the node model only parses.
std::vector<vartel_cmd_bootloader_data_t> BuildImageBlocks(FirmwareVersion version,
                                                           const std::vector<uint8_t>& image);
// Recomputes the CRC of a block (after an edit of bytes 0-59).
void SealBlock(vartel_cmd_bootloader_data_t& block);

class Bootloader {
public:
    struct Reply {
        vartel_bootloader_subcmd_t type;  // ACK or NACK
        uint8_t answered;                 // sub-command code or kDataAnswered
        uint16_t next_sequence;
        int32_t result;  // ResultCode
        BootState state;
    };

    explicit Bootloader(FirmwareVersion running) : running_(running) {}

    // START, END, FINALIZE, REBOOT (always ACKed: the node reboots after
    // sending the reply) and anything else (NACK kBootState). VERSION is the
    // node's business (Versions()).
    Reply OnCommand(vartel_bootloader_subcmd_t command);
    Reply OnData(const vartel_cmd_bootloader_data_t& block);
    // Takes effect at a reboot: runs slot 1 when it holds a finalized image,
    // and ends any transfer.
    void Reboot();

    // The next time block `sequence` arrives intact and in order, it is
    // refused with kInjectedFault once; a retry is accepted.
    void InjectNackOnce(uint16_t sequence) {
        inject_sequence_ = sequence;
        inject_armed_ = true;
    }

    vartel_cmd_bootloader_version_t Versions() const;
    FirmwareVersion Running() const { return running_; }
    BootState State() const { return state_; }
    uint16_t NextSequence() const { return next_sequence_; }

    static vartel_cmd_bootloader_response_t Encode(const Reply& reply);

private:
    Reply Answer(uint8_t answered, int32_t result) const;

    FirmwareVersion running_;
    FirmwareVersion slot1_{};
    bool slot1_valid_ = false;
    BootState state_ = BootState::kIdle;
    uint16_t next_sequence_ = 0;
    uint16_t block_count_ = 0;  // image blocks after the header
    FirmwareVersion incoming_version_{};
    uint32_t incoming_length_ = 0;
    uint32_t incoming_crc_ = 0;
    std::array<uint8_t, kBlockCrcOffset> header_{};  // bytes 0-59 of the stored header block
    std::vector<uint8_t> incoming_;
    uint16_t inject_sequence_ = 0;
    bool inject_armed_ = false;
};

}  // namespace vsim
