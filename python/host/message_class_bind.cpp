// `vartel._native.Message` (host_records.h): a pybind11 class of its own
// whose C++ type derives from vartel_msg_t and adds nothing, registered as a
// subclass of vavazuve.VartelMsg. Being a class of pybind11's like VartelMsg
// (not a Python subclass), its objects are made, traversed and freed by the
// same slot functions, with the same room for their record: a received
// Message costs what a received VartelMsg does. Its `__repr__` is
// `vartel.protocol.message_repr` (the command table's names and the host's
// value texts live there), imported at the first repr.
#include <pybind11/pybind11.h>

#include <cstring>
#include <type_traits>

#include "class_setup.h"
#include "host_records.h"
#include "record_objects.h"
#include "registrars.h"

namespace hbind {
namespace {

// A record as the host layer hands it out; nothing beyond vartel_msg_t, so
// a pointer to one is a pointer to its record.
struct HostMessage : vartel_msg_t {};
static_assert(sizeof(HostMessage) == sizeof(vartel_msg_t) && alignof(HostMessage) == 1 &&
                  std::is_standard_layout<HostMessage>::value &&
                  std::is_trivially_copyable<HostMessage>::value,
              "a Message holds exactly one record");

// Message's pybind11 type record, set once by BindMessageClass.
const py::detail::type_info* g_message_type = nullptr;

py::object MessageRepr(const py::handle& self) {
    return py::module_::import("vartel.protocol").attr("message_repr")(self);
}

}  // namespace

py::object MessageObject(const vartel_msg_t& rec) {
    PyObject* obj = recobj::MakeRecordObjectOf(g_message_type->type, g_message_type, rec);
    if (obj == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(obj);
}

void BindMessageClass(py::module_& m) {
    py::class_<HostMessage, vartel_msg_t> cls(
        m, "Message", vbind::TracksViewOwners(),
        "A VartelMsg as the host layer hands it out (receive, requests, subscriptions, "
        "vartel.decode): a VartelMsg in every respect, with a repr that names the command, "
        "the node, the tag and the fields (codes by name).");
    vbind::FreshBeforeInit(cls);
    recobj::ReserveRecordRoom(cls);  // received records live inside their objects
    cls.def(py::init([]() {
        auto* msg = new HostMessage;
        std::memset(static_cast<vartel_msg_t*>(msg), 0, sizeof(vartel_msg_t));
        return msg;
    }));
    cls.def("__repr__", &MessageRepr);
    g_message_type = py::detail::get_type_info(typeid(HostMessage));
}

}  // namespace hbind
