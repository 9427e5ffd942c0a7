// Result codes of the simulated nodes: the `error` of an ACKNOWLEDGE
// (vartel_rsp_ack_t) and byte 3 of a bootloader ACK/NACK status. One table
// for both, documented in docs/simulator.md.
#pragma once

#include <cstdint>

namespace vsim {

enum ResultCode : int32_t {
    kOk = 0,
    kMotorIndex = 1,        // motor index beyond the node's motors
    kEstopActive = 2,       // motion refused while the emergency stop is active
    kServoDetached = 3,     // servo move to a detached servo
    kBlockSequence = 4,     // bootloader block out of sequence (or past the image)
    kQueueFull = 5,         // motion queue holds kMotionQueueDepth commands already
    kBadArgument = 6,       // NaN/inf position, no usable limit, bad type or pin, bad block fill
    kBadInstance = 7,       // peripheral instance the node does not have
    kBlockCrc = 8,          // bootloader block checksum wrong
    kBadHeader = 9,         // bootloader header block invalid (magic, length)
    kImageIncomplete = 10,  // END before every block of the image arrived
    kImageCrc = 11,         // END: the image's CRC-32 differs from the header's
    kBootState = 12,        // bootloader command or block not valid in this state
    kInjectedFault = 13,    // refusal injected by --nack-block
};

const char* ResultName(int32_t code);

}  // namespace vsim
