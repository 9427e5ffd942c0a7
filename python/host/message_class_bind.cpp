// `vartel._native.Message` (host_records.h): created here, at import, as a
// Python subclass of vavazuve.VartelMsg through pybind11's metaclass. Its
// `__repr__` is `vartel.protocol.message_repr` (the command table's names
// and the host's value texts live there), imported at the first repr.
#include <pybind11/pybind11.h>

#include "host_records.h"
#include "record_objects.h"
#include "registrars.h"

namespace hbind {
namespace {

// The class, alive for the life of the process (the module holds it too).
PyTypeObject* g_message_class = nullptr;

py::object MessageRepr(const py::handle& self) {
    return py::module_::import("vartel.protocol").attr("message_repr")(self);
}

}  // namespace

py::object MessageObject(const vartel_msg_t& rec) {
    PyObject* obj = recobj::MakeRecordObjectOf(g_message_class, recobj::RecordType(), rec);
    if (obj == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(obj);
}

void BindMessageClass(py::module_& m) {
    const py::object base = py::module_::import("vavazuve").attr("VartelMsg");
    py::dict ns;
    ns["__slots__"] = py::tuple();
    ns["__module__"] = m.attr("__name__");
    ns["__qualname__"] = "Message";
    ns["__doc__"] =
        "A VartelMsg as the host layer hands it out (receive, requests, subscriptions, "
        "vartel.decode): a VartelMsg in every respect, with a repr that names the command, "
        "the node, the tag and the fields (codes by name).";
    const py::object metaclass =
        py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(base.ptr())));
    py::object cls = metaclass("Message", py::make_tuple(base), ns);
    cls.attr("__repr__") = py::cpp_function(&MessageRepr, py::is_method(cls), py::name("__repr__"));
    m.attr("Message") = cls;
    g_message_class = reinterpret_cast<PyTypeObject*>(cls.release().ptr());
}

}  // namespace hbind
