// Result codes of the simulated nodes: the `error` of an ACKNOWLEDGE
// (vartel_rsp_ack_t) and byte 3 of a bootloader ACK/NACK status. One table
// for both, with the names tools show: protocol/field_facts.h; when a node
// gives which code: docs/simulator.md.
#pragma once

#include <cstdint>

#include "protocol/field_facts.h"

namespace vsim {

#define VSIM_RESULT_ENUMERATOR(enumerator, value, name) enumerator = value,
enum ResultCode : int32_t { VARTEL_RESULT_CODES(VSIM_RESULT_ENUMERATOR) };
#undef VSIM_RESULT_ENUMERATOR

// The name of `code` ("unknown" for a code the table does not name).
const char* ResultName(int32_t code);

}  // namespace vsim
