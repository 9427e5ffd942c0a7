// Frames a simulated node sends: all-zero apart from the type, the node's
// id and the tag. Pure function; any thread.
#pragma once

#include <cstdint>
#include <cstring>

#include "protocol/vartel_msg.h"

namespace vsim {

inline vartel_msg_t NodeFrame(uint8_t node_id, vartel_cmd_type_t type, uint8_t uuid = 0) {
    vartel_msg_t msg;
    std::memset(&msg, 0, sizeof msg);
    msg.type = type;
    msg.dst_id = node_id;
    msg.uuid = uuid;
    return msg;
}

}  // namespace vsim
