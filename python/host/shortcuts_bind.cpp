// shortcuts(): which of the binding's shortcuts through private layout
// (python/shortcuts.h) are in effect in this process, read from the objects
// themselves rather than from the compile-time switches:
//
//   "pybind11"       (major, minor, patch) of the pybind11 built against
//   "compiled"       {name: bool}: what shortcuts.h compiled in
//   "plain_path"     the build asked for pybind11's plain path everywhere
//                    (VBIND_PLAIN_PATH): no shortcut is compiled in
//   "fast_call"      sorted names of the Vartel methods whose function object
//                    carries an entry of its own (fast_calls.h), not the one
//                    CPython gives every function of its calling convention
//   "record_room"    VartelMsg objects have room for a record, and a record
//                    object made here (as received records are) holds its
//                    record in it (record_objects.h), a VartelMsg and a
//                    vartel._native.Message alike (host_records.h)
//   "fresh_value"    every class of `vavazuve` makes the value of an object
//                    created without __init__ through the fresh-value hook
//                    (class_setup.h)
//   "view_owner_gc"  every class of `vavazuve` takes part in garbage
//                    collection with the view-owner traversal (class_setup.h)
//
// This module is built with the same headers and switches as `vavazuve`.
// Threads: runs with the interpreter lock held; imports nothing new.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <string>
#include <typeinfo>
#include <vector>

#include "host_records.h"
#include "record_objects.h"
#include "registrars.h"
#include "shortcuts.h"

namespace hbind {
namespace {

vectorcallfunc EntryOf(PyObject* func) {
#if PY_VERSION_HEX >= 0x03090000
    return PyVectorcall_Function(func);
#else
    return _PyVectorcall_Function(func);
#endif
}

// The entry CPython gives a built-in function of calling convention `flags`
// (none for METH_VARARGS).
vectorcallfunc CPythonEntry(int flags) {
    static PyMethodDef def = {"reference", nullptr, 0, nullptr};
    def.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&CPythonEntry));
    def.ml_flags = flags;
    py::object reference = py::reinterpret_steal<py::object>(PyCFunction_New(&def, nullptr));
    if (!reference) {
        throw py::error_already_set();
    }
    return EntryOf(reference.ptr());
}

std::vector<std::string> FastCallMethods(const py::handle& vartel_class) {
    std::vector<std::string> names;
    const py::dict members(vartel_class.attr("__dict__"));  // a copy of the mapping proxy
    for (const auto item : members) {
        PyObject* attr = item.second.ptr();
        if (!PyInstanceMethod_Check(attr)) {
            continue;
        }
        PyObject* func = PyInstanceMethod_GET_FUNCTION(attr);
        if (!PyCFunction_Check(func)) {
            continue;
        }
        const vectorcallfunc entry = EntryOf(func);
        if (entry != nullptr && entry != CPythonEntry(PyCFunction_GetFlags(func))) {
            names.push_back(py::str(item.first));
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

bool RecordRoomInEffect(const py::handle& message_class) {
    const auto* type = reinterpret_cast<const PyTypeObject*>(message_class.ptr());
    if (recobj::ReservedRoomBytes(type) == 0) {
        return false;
    }
    vartel_msg_t rec{};
    const py::object obj = recobj::ToObject(rec);
    const py::object host_obj = MessageObject(rec);
    return recobj::HoldsRecordInRoom(obj.ptr()) && recobj::HoldsRecordInRoom(host_obj.ptr());
}

// Every class of `vavazuve`, nested ones included, once each.
void ClassesOf(const py::handle& scope, std::vector<py::handle>& out) {
    const py::dict members(scope.attr("__dict__"));  // a copy of the mapping proxy
    for (const auto item : members) {
        const py::handle value = item.second;
        if (!PyType_Check(value.ptr()) || std::find(out.begin(), out.end(), value) != out.end() ||
            !py::hasattr(value, "__module__") ||
            !py::str(value.attr("__module__")).equal(py::str("vavazuve"))) {
            continue;
        }
        out.push_back(value);
        ClassesOf(value, out);
    }
}

bool FreshValueInEffect(const std::vector<py::handle>& classes) {
#if VBIND_FRESH_VALUE
    return !classes.empty() &&
           std::all_of(classes.begin(), classes.end(), [](const py::handle& cls) {
               const py::detail::type_info* info =
                   py::detail::get_type_info(reinterpret_cast<PyTypeObject*>(cls.ptr()));
               return info != nullptr && info->operator_new != nullptr;
           });
#else
    static_cast<void>(classes);
    return false;  // the hook's field is not read on an untested pybind11
#endif
}

bool ViewOwnerGcInEffect(const std::vector<py::handle>& classes, const py::handle& vartel_class) {
    return !classes.empty() &&
           std::all_of(classes.begin(), classes.end(), [&](const py::handle& cls) {
               const auto* type = reinterpret_cast<const PyTypeObject*>(cls.ptr());
               // Vartel hands out no views: it is left as pybind11 makes it.
               return cls.is(vartel_class) ||
                      (PyType_HasFeature(const_cast<PyTypeObject*>(type), Py_TPFLAGS_HAVE_GC) &&
                       type->tp_traverse != nullptr && type->tp_clear != nullptr);
           });
}

py::dict Shortcuts() {
    const py::module_ vavazuve = py::module_::import("vavazuve");
    const py::object vartel_class = vavazuve.attr("Vartel");
    std::vector<py::handle> classes;
    ClassesOf(vavazuve, classes);

    py::dict compiled;
    compiled["fast_call"] = bool{VBIND_FAST_CALL};
    compiled["record_room"] = bool{VBIND_RECORD_ROOM};
    compiled["fresh_value"] = bool{VBIND_FRESH_VALUE};
    compiled["view_owner_gc"] = bool{VBIND_VIEW_OWNER_GC};

    py::dict out;
    out["pybind11"] =
        py::make_tuple(PYBIND11_VERSION_MAJOR, PYBIND11_VERSION_MINOR, PYBIND11_VERSION_PATCH);
    out["compiled"] = compiled;
#ifdef VBIND_PLAIN_PATH
    out["plain_path"] = true;
#else
    out["plain_path"] = false;
#endif
    out["fast_call"] = FastCallMethods(vartel_class);
    out["record_room"] = RecordRoomInEffect(vavazuve.attr("VartelMsg"));
    out["fresh_value"] = FreshValueInEffect(classes);
    out["view_owner_gc"] = ViewOwnerGcInEffect(classes, vartel_class);
    return out;
}

}  // namespace

void BindShortcuts(py::module_& m) {
    m.def("shortcuts", &Shortcuts,
          "Which shortcuts through pybind11's and CPython's private layout are in effect: "
          "{'pybind11': (major, minor, patch), 'compiled': {name: bool}, 'plain_path': bool, "
          "'fast_call': [Vartel "
          "method names], 'record_room': bool, "
          "'fresh_value': bool, 'view_owner_gc': bool}.");
}

}  // namespace hbind
