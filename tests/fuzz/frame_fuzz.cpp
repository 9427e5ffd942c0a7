// libFuzzer target: the frame mapping (protocol/vartel_msg.h).
//
// Input: byte 0 and 1 are a node number (host order) for the encoder, the
// next 72 bytes a raw canfd_frame as read from a socket (zero-filled past
// the input, as the decoder's contract asks), the rest the bytes of the
// record the frame is decoded into. Checks, besides memory and undefined
// behaviour: the decoder writes only type, dst_id, the table's payload
// bytes and below 64 bytes the tag; encoding the result and decoding it
// again gives the same record; the encoded frame's identifier and length
// follow the rules.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "protocol/vartel_msg.h"

namespace {

void Check(bool ok) {
    if (!ok) {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    uint16_t node = 0;
    if (size >= sizeof node) {
        std::memcpy(&node, data, sizeof node);
        data += sizeof node;
        size -= sizeof node;
    }
    uint8_t frame[kCanFdFrameBytes] = {};
    const std::size_t frame_bytes = size < sizeof frame ? size : sizeof frame;
    std::memcpy(frame, data, frame_bytes);
    data += frame_bytes;
    size -= frame_bytes;

    vartel_msg_t msg;
    std::memset(&msg, 0, sizeof msg);
    std::memcpy(&msg, data, size < sizeof msg ? size : sizeof msg);
    vartel_msg_t before;
    std::memcpy(&before, &msg, sizeof msg);

    DecodeFrame(frame, msg);
    uint32_t id = 0;
    std::memcpy(&id, frame, sizeof id);
    Check(msg.type == ((id >> 5) & 0x3F));
    Check(msg.dst_id == (id & 0x1F));
    const std::size_t length = GetCmdLength(msg.type);
    Check(length <= kVartelPayloadBytes);
    const bool tagged = length < kVartelPayloadBytes;
    const uint8_t* frame_data = frame + kCanFrameDataOffset;
    // The tag (payload byte 28) follows the payload in the frame.
    for (std::size_t i = 0; i < kVartelPayloadBytes; ++i) {
        if (tagged && i == kVartelUuidPayloadOffset) {
            Check(msg.uuid == frame_data[length]);
        } else if (i < length) {
            Check(msg.payload[i] == frame_data[i]);
        } else {
            Check(msg.payload[i] == before.payload[i]);
        }
    }
    // The header's clocks keep their value.
    Check(std::memcmp(reinterpret_cast<const uint8_t*>(&msg) + 2,
                      reinterpret_cast<const uint8_t*>(&before) + 2, 16) == 0);

    uint8_t encoded[kCanFdFrameBytes];
    EncodeFrame(msg, node, encoded);
    uint32_t encoded_id = 0;
    std::memcpy(&encoded_id, encoded, sizeof encoded_id);
    Check(encoded_id == (((msg.type & 0x3Fu) << 5) | (node & 0x1Fu)));
    Check(encoded[kCanFrameLengthOffset] == (tagged ? length + 1 : kVartelPayloadBytes));
    for (std::size_t i = kCanFrameDataOffset + encoded[kCanFrameLengthOffset]; i < sizeof encoded;
         ++i) {
        Check(encoded[i] == 0);
    }
    vartel_msg_t again;
    std::memcpy(&again, &msg, sizeof msg);
    DecodeFrame(encoded, again);
    Check(again.type == msg.type && again.dst_id == (node & 0x1F));
    Check(std::memcmp(again.payload, msg.payload, kVartelPayloadBytes) == 0);
    return 0;
}
