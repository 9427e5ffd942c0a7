// A command code the table does not hold, for tests of the unassigned-code
// paths: taken from the table, so that assigning a new type never turns
// such a test into a test of that type.
#pragma once

#include <cstdint>
#include <stdexcept>

#include "protocol/command_table.h"

// The lowest unassigned code below 64 (21 while 21 is free).
inline uint8_t UnassignedCode() {
    for (unsigned code = 0; code < 64; ++code) {
        if (FindVartelCommand(static_cast<vartel_cmd_type_t>(code)) == nullptr) {
            return static_cast<uint8_t>(code);
        }
    }
    throw std::logic_error("every code below 64 is assigned");
}

// The 11-bit identifier of a frame of that code from/to `node` (0-31).
inline uint32_t UnassignedId(uint32_t node) {
    return (static_cast<uint32_t>(UnassignedCode()) << 5) | node;
}
