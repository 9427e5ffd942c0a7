// The wire's numbers as module attributes of `vartel._native`, for
// vartel/wire.py and the tools' generators: the identifier layout, SocketCAN's
// flag bits and masks, the CAN FD frame's flags and data lengths
// (protocol/can_id.h), the frame sizes (protocol/vartel_msg.h), and the named
// codes by enumerator (protocol/field_facts.h). Constants only: written once
// at import, read-only from then on.
#include <pybind11/pybind11.h>

#include <cstddef>

#include "protocol/can_id.h"
#include "protocol/field_facts.h"
#include "protocol/vartel_msg.h"
#include "registrars.h"

namespace hbind {
namespace {

py::tuple FdLengthsAbove8() {
    py::tuple out(vartel_id::kFdLengthsAbove8Count);
    for (std::size_t i = 0; i < vartel_id::kFdLengthsAbove8Count; ++i) {
        out[i] = vartel_id::kFdLengthsAbove8[i];
    }
    return out;
}

// {set name: {enumerator: value}}: the codes of field_facts.h by the names
// the C++ code uses (kOk, kStepperIdle, ...), for code that tests a value.
py::dict CodeEnumerators() {
    py::dict out;
#define HBIND_ENUMERATOR(enumerator, value, name) set[#enumerator] = value;
    {
        py::dict set;
        VARTEL_RESULT_CODES(HBIND_ENUMERATOR)
        out[vartel_table::kResultCode.name] = set;
    }
    {
        py::dict set;
        VARTEL_STEPPER_STATES(HBIND_ENUMERATOR)
        out[vartel_table::kStepperState.name] = set;
    }
    {
        py::dict set;
        VARTEL_HOMING_STATES(HBIND_ENUMERATOR)
        out[vartel_table::kHomingState.name] = set;
    }
    {
        py::dict set;
        VARTEL_SERVO_STATES(HBIND_ENUMERATOR)
        out[vartel_table::kServoState.name] = set;
    }
#undef HBIND_ENUMERATOR
    return out;
}

}  // namespace

void BindWire(py::module_& m) {
    m.attr("TYPE_SHIFT") = vartel_id::kTypeShift;
    m.attr("TYPE_BITS") = vartel_id::kTypeBits;
    m.attr("NODE_BITS") = vartel_id::kNodeBits;
    m.attr("BROADCAST_NODE") = vartel_id::kBroadcastNode;
    m.attr("CAN_EFF_FLAG") = vartel_id::kEffFlag;
    m.attr("CAN_RTR_FLAG") = vartel_id::kRtrFlag;
    m.attr("CAN_ERR_FLAG") = vartel_id::kErrFlag;
    m.attr("CAN_EFF_MASK") = vartel_id::kEffMask;
    m.attr("CAN_SFF_MASK") = vartel_id::kSffMask;
    m.attr("CANFD_BRS") = vartel_id::kFdBrs;
    m.attr("CANFD_ESI") = vartel_id::kFdEsi;
    m.attr("CANFD_FDF") = vartel_id::kFdFdf;
    m.attr("CAN_MAX_DLEN") = vartel_id::kClassicMaxLength;
    m.attr("CANFD_LENGTHS_ABOVE_8") = FdLengthsAbove8();
    m.attr("PAYLOAD_BYTES") = kVartelPayloadBytes;
    m.attr("CAN_MTU") = kCanClassicFrameBytes;
    m.attr("CANFD_MTU") = kCanFdFrameBytes;
    m.def("code_enumerators", &CodeEnumerators,
          "The named codes by enumerator: {set name: {enumerator: value}}, the sets of "
          "named_codes().");
}

}  // namespace hbind
