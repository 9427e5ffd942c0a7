#include "core/bootloader.h"

#include <algorithm>
#include <cstring>

#include "core/crc32.h"
#include "core/result_codes.h"

namespace vsim {
namespace {

uint16_t Load16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// memcpy lets p be unaligned; the bytes are taken in the host's order, which matches the format on
// a little-endian host.
uint32_t Load32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

void Store16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v & 0xFFu);
    p[1] = static_cast<uint8_t>(v >> 8);
}

void Store32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, sizeof v); }

bool BlockCrcOk(const uint8_t* b) {
    return Crc32(b, kBlockCrcOffset) == Load32(b + kBlockCrcOffset);
}

// Rounds up: 56 bytes give 1 block, 57 give 2. The largest accepted length, 262144, gives 4682, so
// the cast to 16 bits loses nothing.
uint16_t BlocksFor(uint32_t length) {
    return static_cast<uint16_t>((length + kBlockFillBytes - 1) / kBlockFillBytes);
}

}  // namespace

void SealBlock(vartel_cmd_bootloader_data_t& block) {
    Store32(block.data + kBlockCrcOffset, Crc32(block.data, kBlockCrcOffset));
}

// Does not check the image size: an empty image yields a lone header with length 0, which OnData
// refuses with kBadHeader.
std::vector<vartel_cmd_bootloader_data_t> BuildImageBlocks(FirmwareVersion version,
                                                           const std::vector<uint8_t>& image) {
    std::vector<vartel_cmd_bootloader_data_t> blocks;
    // Zero-initialised because the format wants byte 3 and the unused fill bytes to be 0, and the
    // CRC covers them.
    vartel_cmd_bootloader_data_t header{};
    uint8_t* h = header.data;
    Store16(h, 0);
    h[2] = static_cast<uint8_t>(kHeaderFillBytes);
    uint8_t* fill = h + kBlockFillOffset;
    Store32(fill, kImageMagic);
    fill[4] = version.major;
    fill[5] = version.minor;
    fill[6] = version.patch;
    Store32(fill + 8, static_cast<uint32_t>(image.size()));
    Store32(fill + 12, Crc32(image.data(), image.size()));
    // Sealing comes last, since a later change to bytes 0-59 would invalidate the CRC.
    SealBlock(header);
    blocks.push_back(header);

    for (std::size_t offset = 0, seq = 1; offset < image.size(); offset += kBlockFillBytes, ++seq) {
        vartel_cmd_bootloader_data_t block{};
        const std::size_t n = std::min(kBlockFillBytes, image.size() - offset);
        Store16(block.data, static_cast<uint16_t>(seq));
        block.data[2] = static_cast<uint8_t>(n);
        std::memcpy(block.data + kBlockFillOffset, image.data() + offset, n);
        SealBlock(block);
        blocks.push_back(block);
    }
    return blocks;
}

Bootloader::Reply Bootloader::Answer(uint8_t answered, int32_t result) const {
    return Reply{result == kOk ? ACK : NACK, answered, next_sequence_, result, state_};
}

Bootloader::Reply Bootloader::OnCommand(vartel_bootloader_subcmd_t command) {
    const auto answered = static_cast<uint8_t>(command);
    switch (command) {
        case START:
            // Accepted in every state, so a host can restart a stuck transfer. Slot 1 keeps an
            // image finalized earlier.
            state_ = BootState::kReceiving;
            next_sequence_ = 0;
            block_count_ = 0;
            incoming_.clear();
            return Answer(answered, kOk);
        case END:
            if (state_ != BootState::kReceiving) {
                return Answer(answered, kBootState);
            }
            // The header counts as a block too: a 100-byte image has 2 image blocks, so
            // next_sequence_ must have reached 3.
            if (next_sequence_ == 0 || next_sequence_ != block_count_ + 1) {
                return Answer(answered, kImageIncomplete);  // stays receiving: send the rest
            }
            // The block CRCs cover single blocks; this one covers the assembled image against the
            // value announced in the header.
            if (Crc32(incoming_.data(), incoming_.size()) != incoming_crc_) {
                state_ = BootState::kIdle;  // the transfer is void: START again
                next_sequence_ = 0;
                return Answer(answered, kImageCrc);
            }
            state_ = BootState::kComplete;
            return Answer(answered, kOk);
        case FINALIZE:
            if (state_ != BootState::kComplete) {
                return Answer(answered, kBootState);
            }
            // Only the version is carried into slot 1; running_ stays as it is until Reboot.
            slot1_ = incoming_version_;
            slot1_valid_ = true;
            state_ = BootState::kFinalized;
            return Answer(answered, kOk);
        case REBOOT:
            // Changes nothing here, so the reply still shows the state before the reboot; Reboot
            // does the actual switch.
            return Answer(answered, kOk);
        default:
            return Answer(answered, kBootState);
    }
}

Bootloader::Reply Bootloader::OnData(const vartel_cmd_bootloader_data_t& block) {
    const uint8_t* b = block.data;
    if (state_ != BootState::kReceiving) {
        return Answer(kDataAnswered, kBootState);
    }
    if (!BlockCrcOk(b)) {
        return Answer(kDataAnswered, kBlockCrc);
    }
    const uint16_t seq = Load16(b);
    if (seq < next_sequence_) {
        // A repeat after a lost reply: already stored. A repeated header
        // that differs belongs to another image: refused, the transfer
        // stays as it is (a host resuming learns it holds another image).
        if (seq == 0 && !std::equal(b, b + kBlockCrcOffset, header_.begin())) {
            return Answer(kDataAnswered, kBadHeader);
        }
        return Answer(kDataAnswered, kOk);
    }
    if (seq > next_sequence_ || (next_sequence_ > 0 && seq > block_count_)) {
        return Answer(kDataAnswered, kBlockSequence);
    }
    if (inject_armed_ && seq == inject_sequence_) {
        inject_armed_ = false;
        return Answer(kDataAnswered, kInjectedFault);
    }
    const uint8_t used = b[2];
    const uint8_t* fill = b + kBlockFillOffset;
    if (seq == 0) {
        const uint32_t length = Load32(fill + 8);
        if (used != kHeaderFillBytes || Load32(fill) != kImageMagic || length == 0 ||
            length > kMaxImageBytes) {
            return Answer(kDataAnswered, kBadHeader);
        }
        incoming_version_ = FirmwareVersion{fill[4], fill[5], fill[6]};
        incoming_length_ = length;
        incoming_crc_ = Load32(fill + 12);
        block_count_ = BlocksFor(length);
        std::copy(b, b + kBlockCrcOffset, header_.begin());
        incoming_.clear();
        incoming_.reserve(length);
    } else {
        const std::size_t expected = seq < block_count_
                                         ? kBlockFillBytes
                                         : incoming_length_ - (block_count_ - 1u) * kBlockFillBytes;
        if (used != expected) {
            return Answer(kDataAnswered, kBadArgument);
        }
        incoming_.insert(incoming_.end(), fill, fill + used);
    }
    ++next_sequence_;
    return Answer(kDataAnswered, kOk);
}

void Bootloader::Reboot() {
    // slot1_valid_ stays set, so later reboots keep running the same image. A transfer that was
    // not finalized is lost below.
    if (slot1_valid_) {
        running_ = slot1_;
    }
    state_ = BootState::kIdle;
    next_sequence_ = 0;
    block_count_ = 0;
    incoming_.clear();
}

vartel_cmd_bootloader_version_t Bootloader::Versions() const {
    vartel_cmd_bootloader_version_t v{};
    v.running_version_major = running_.major;
    v.running_version_minor = running_.minor;
    v.running_version_patch = running_.patch;
    v.slot1_version_major = slot1_.major;
    v.slot1_version_minor = slot1_.minor;
    v.slot1_version_patch = slot1_.patch;
    return v;
}

vartel_cmd_bootloader_response_t Bootloader::Encode(const Reply& reply) {
    vartel_cmd_bootloader_response_t r;
    // Clears the whole record first, so bytes not written below go out as 0.
    std::memset(&r, 0, sizeof r);
    r.type = reply.type;
    uint8_t* s = r.status.bytes;
    s[0] = reply.answered;
    Store16(s + 1, reply.next_sequence);
    s[3] = static_cast<uint8_t>(reply.result);
    s[4] = static_cast<uint8_t>(reply.state);
    return r;
}

}  // namespace vsim
