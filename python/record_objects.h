// Python objects of received records, made without pybind11's per-object
// bookkeeping. Shared by the modules `vavazuve` and `vartel._native`.
//
// pybind11's own conversion of a vartel_msg_t value (py::cast, or a
// std::vector through stl.h) does, per record: a type lookup by typeid, a
// search of its registry of live instances for an object already at the
// copy's address, a heap copy, a holder, and an entry in that registry that
// the object's death removes again. A received record is a fresh copy that
// no C++ code points to, so the registry can never be asked about it.
// MakeRecordObject allocates the Python object and copies the record into
// that object's own memory: VartelMsg objects have room for one record
// after pybind11's instance header (ReserveRecordRoom), and the instance's
// value pointer points there. The object is an ordinary VartelMsg: same
// class, every property works as on any other; it owns its copy, which
// lives and dies with the object (views of it keep the object alive, as
// they do for any VartelMsg). pybind11 frees nothing for it: the instance is
// marked as not owning a separate allocation, and the record is trivially
// destructible. Without the room (a build where the instance layout is not
// the one expected), the copy is a heap allocation the object owns instead.
// All of this reads pybind11's instance header and is compiled in only where
// shortcuts.h allows it (VBIND_RECORD_ROOM); elsewhere every record object
// is made by pybind11's own conversion (py::cast with the move policy), and
// ReserveRecordRoom changes nothing.
//
// RecordList and OptionalRecord are the results of binding functions: their
// casters build the Python list (or the object, or None) this way and give
// the signature texts of std::vector<vartel_msg_t> and
// std::optional<vartel_msg_t> ("List[...]", "Optional[...]").
//
// Threads: everything here runs with the interpreter lock held. VartelMsg
// must be registered (by `vavazuve`) before the first call.
#pragma once

#include <pybind11/pybind11.h>

#include <cstring>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "protocol/vartel_msg.h"
#include "shortcuts.h"

namespace recobj {

namespace py = pybind11;

static_assert(std::is_trivially_copyable<vartel_msg_t>::value &&
                  std::is_trivially_destructible<vartel_msg_t>::value,
              "records are copied and dropped as bytes");
static_assert(alignof(vartel_msg_t) == 1, "a record fits any offset");

#if VBIND_RECORD_ROOM

// The room for one record behind pybind11's instance header.
constexpr py::ssize_t kInstanceBytes = static_cast<py::ssize_t>(sizeof(py::detail::instance));
constexpr py::ssize_t kRoomBytes = static_cast<py::ssize_t>(
    (sizeof(vartel_msg_t) + sizeof(void*) - 1) / sizeof(void*) * sizeof(void*));

// Gives every object of the class VartelMsg room for one record. Call once,
// right after the class is created and before any object of it (or any
// subclass) exists. Leaves a class of an unexpected layout unchanged.
inline void ReserveRecordRoom(py::handle cls) {
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    if (type->tp_basicsize == kInstanceBytes && type->tp_itemsize == 0 &&
        type->tp_dictoffset == 0) {
        type->tp_basicsize = kInstanceBytes + kRoomBytes;
    }
}

// A new object of the class of `type` (VartelMsg's pybind11 type record, or
// that of a pybind11 class whose C++ type derives from vartel_msg_t and adds
// nothing, with a room reserved as VartelMsg's) holding a copy of `rec`; a
// new reference, or nullptr with a Python error set. `cls` is type->type.
inline PyObject* MakeRecordObjectOf(PyTypeObject* cls, const py::detail::type_info* type,
                                    const vartel_msg_t& rec) {
    PyObject* self = cls->tp_alloc(cls, 0);
    if (self == nullptr) {
        return nullptr;
    }
    auto* inst = reinterpret_cast<py::detail::instance*>(self);
    // No value, no holder, not registered. pybind11 works the layout out
    // from the class's type records; for VartelMsg and such a subclass that
    // is the same every time (one C++ type each), so after the first
    // object it is set directly (tp_alloc zero-filled the rest).
    static bool simple = false;
    if (simple) {
        inst->simple_layout = true;
    } else {
        inst->allocate_layout();
        simple = inst->simple_layout;
    }
    void*& value = inst->get_value_and_holder(type, false).value_ptr();
    if (cls->tp_basicsize == kInstanceBytes + kRoomBytes) {
        value = reinterpret_cast<char*>(self) + kInstanceBytes;
        std::memcpy(value, &rec, sizeof rec);
        inst->owned = false;  // nothing for pybind11 to free
        return self;
    }
    value = new (std::nothrow) vartel_msg_t(rec);
    if (value == nullptr) {
        Py_DECREF(self);
        return PyErr_NoMemory();
    }
    inst->owned = true;  // deleted with the object
    return self;
}

// A new VartelMsg holding a copy of `rec` (see MakeRecordObjectOf).
inline PyObject* MakeRecordObject(const py::detail::type_info* type, const vartel_msg_t& rec) {
    return MakeRecordObjectOf(type->type, type, rec);
}

// The room reserved by ReserveRecordRoom, or 0 (run-time state).
inline py::ssize_t ReservedRoomBytes(const PyTypeObject* type) {
    return type->tp_basicsize == kInstanceBytes + kRoomBytes ? kRoomBytes : 0;
}

// True when `obj` (a VartelMsg) holds its record in its own room.
inline bool HoldsRecordInRoom(PyObject* obj) {
    auto* inst = reinterpret_cast<py::detail::instance*>(obj);
    const py::detail::type_info* type = py::detail::get_type_info(Py_TYPE(obj));
    return type != nullptr && !inst->owned &&
           inst->get_value_and_holder(type, false).value_ptr() ==
               reinterpret_cast<char*>(obj) + kInstanceBytes;
}

#else  // !VBIND_RECORD_ROOM: pybind11's own objects.

inline void ReserveRecordRoom(py::handle /*cls*/) {}

inline py::ssize_t ReservedRoomBytes(const PyTypeObject* /*type*/) { return 0; }

inline bool HoldsRecordInRoom(PyObject* /*obj*/) { return false; }

inline PyObject* MakeRecordObject(const py::detail::type_info* /*type*/, const vartel_msg_t& rec) {
    try {
        return py::cast(rec, py::return_value_policy::copy).release().ptr();
    } catch (py::error_already_set& e) {
        e.restore();
        return nullptr;
    }
}

// A subclass's object through its constructor (zero-filled), then the
// record copied in.
inline PyObject* MakeRecordObjectOf(PyTypeObject* cls, const py::detail::type_info* /*type*/,
                                    const vartel_msg_t& rec) {
    try {
        py::object obj = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(cls))();
        obj.cast<vartel_msg_t&>() = rec;
        return obj.release().ptr();
    } catch (py::error_already_set& e) {
        e.restore();
        return nullptr;
    }
}

#endif

// VartelMsg's type record; throws when `vavazuve` has not registered it.
inline const py::detail::type_info* RecordType() {
    const py::detail::type_info* type = py::detail::get_type_info(typeid(vartel_msg_t));
    if (type == nullptr) {
        throw py::type_error("VartelMsg is not registered: import vavazuve first");
    }
    return type;
}

// A VartelMsg owning a copy of `rec`.
inline py::object ToObject(const vartel_msg_t& rec) {
    PyObject* obj = MakeRecordObject(RecordType(), rec);
    if (obj == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(obj);
}

// A list of VartelMsg, one owning a copy of each record, in order.
inline py::list ToList(const vartel_msg_t* recs, std::size_t count) {
    const py::detail::type_info* type = RecordType();
    py::list out(count);
    for (std::size_t i = 0; i < count; ++i) {
        PyObject* obj = MakeRecordObject(type, recs[i]);
        if (obj == nullptr) {
            throw py::error_already_set();
        }
        PyList_SET_ITEM(out.ptr(), static_cast<py::ssize_t>(i), obj);
    }
    return out;
}

// Results of binding functions (see the top of this file).
struct RecordList {
    std::vector<vartel_msg_t> records;
};

struct OptionalRecord {
    std::optional<vartel_msg_t> record;
};

}  // namespace recobj

namespace pybind11 {
namespace detail {

template <>
struct type_caster<recobj::RecordList> {
    PYBIND11_TYPE_CASTER(recobj::RecordList,
                         const_name("List[") + make_caster<vartel_msg_t>::name + const_name("]"));
    bool load(handle, bool) { return false; }  // results only
    static handle cast(const recobj::RecordList& src, return_value_policy, handle) {
        return recobj::ToList(src.records.data(), src.records.size()).release();
    }
};

template <>
struct type_caster<recobj::OptionalRecord> {
    PYBIND11_TYPE_CASTER(recobj::OptionalRecord, const_name("Optional[") +
                                                     make_caster<vartel_msg_t>::name +
                                                     const_name("]"));
    bool load(handle, bool) { return false; }  // results only
    static handle cast(const recobj::OptionalRecord& src, return_value_policy, handle) {
        if (!src.record) {
            return none().release();
        }
        return recobj::ToObject(*src.record).release();
    }
};

}  // namespace detail
}  // namespace pybind11
