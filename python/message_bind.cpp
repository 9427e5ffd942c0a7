// VartelMsg (header and payload properties) and the VartelCmdType enumeration.
//
// Every payload property addresses union byte 0 (message byte 18): reading
// gives a view of the record there that keeps the message alive (the same
// view object while one lives), assigning copies exactly the record's size.
// No property looks at or changes `type`.
//
// Tests: tests/python/test_payload_access.py (payload properties), test_module.py (header
// fields, VartelCmdType), test_received_payloads.py (received frames).
#include <pybind11/pybind11.h>

#include <cstring>
#include <type_traits>

#include "bind_fields.h"
#include "protocol/command_table.h"
#include "protocol/vartel_msg.h"
#include "record_objects.h"
#include "registrars.h"

namespace vbind {
namespace {

void DefAudioPayload(py::class_<vartel_msg_t>& cls, const char* name);

// The audio block (alignment 4) gets pointer access; every other record is
// a packed view.
template <typename Rec>
void DefPayload(py::class_<vartel_msg_t>& cls, const char* name) {
    if constexpr (alignof(Rec) == 1) {
        DefView<vartel_msg_t, Rec, kVartelPayloadOffset>(cls, name);
    } else {
        static_assert(std::is_same<Rec, vartel_cmd_audio_data_t>::value, "aligned record");
        DefAudioPayload(cls, name);
    }
}

// The audio block has alignment 4 but sits at an odd offset in the message,
// so it is only ever reached through a pointer and memcpy. The setter
// refuses None like every other record setter.
void DefAudioPayload(py::class_<vartel_msg_t>& cls, const char* name) {
    cls.def_property(name,
                     py::cpp_function(
                         [](vartel_msg_t& msg) {
                             return reinterpret_cast<vartel_cmd_audio_data_t*>(
                                 BytesOf(msg) + kVartelPayloadOffset);
                         },
                         py::is_method(cls)),
                     py::cpp_function(
                         [](vartel_msg_t& msg, const vartel_cmd_audio_data_t* block) {
                             std::memcpy(BytesOf(msg) + kVartelPayloadOffset, block,
                                         sizeof(vartel_cmd_audio_data_t));
                         },
                         py::is_method(cls), py::arg("arg0").none(false)),
                     py::return_value_policy::reference_internal);
}

}  // namespace

void BindMessage(py::module_& m) {
    py::class_<vartel_msg_t> cls(m, "VartelMsg", py::buffer_protocol(), TracksViewOwners());
    FreshBeforeInit(cls);
    recobj::ReserveRecordRoom(cls);  // received records live inside their objects
    cls.def(py::init([]() {
        auto* msg = new vartel_msg_t;
        std::memset(msg, 0, sizeof *msg);
        return msg;
    }));
    cls.def_buffer([](vartel_msg_t* msg) { return RecordBuffer(msg); });

    DefView<vartel_msg_t, vartel_cmd_type_t, offsetof(vartel_msg_t, type)>(cls, "type");
    VBIND_SCALAR(cls, vartel_msg_t, dst_id);
    VBIND_SCALAR(cls, vartel_msg_t, timestamp_ns);
    VBIND_SCALAR(cls, vartel_msg_t, index);
    VBIND_SCALAR(cls, vartel_msg_t, uuid);

    // One property per union member, in declaration order.
#define VBIND_PAYLOAD(member, Rec, record) DefPayload<Rec>(cls, #member);
    VARTEL_PAYLOAD_MEMBERS(VBIND_PAYLOAD)
#undef VBIND_PAYLOAD
}

void BindCmdType(py::module_& m) {
    // Values and registration order come from the command table.
    py::enum_<vartel_cmd_type_t> cmd_type(m, "VartelCmdType", TracksViewOwners());
    FreshBeforeInit(cmd_type);
    for (const VartelCommandDesc& c : kVartelCommands) {
        cmd_type.value(c.name, c.type);
    }
    cmd_type.export_values();
}

}  // namespace vbind
