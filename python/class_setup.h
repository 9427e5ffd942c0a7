// Two guards applied to every class of the module at registration.
//
// FreshBeforeInit: pybind11 gives an instance made by `cls.__new__(cls)`
// without `__init__` a C++ value only when a method first touches it, and
// that value is raw, uninitialised memory (a Vartel would then act on
// whatever descriptor number the bytes held). The hook installed here makes
// that value a fresh one instead: zero-filled, then value-initialised, so a
// Vartel holds socket -1 and a record or enumeration reads all zeros. The
// memory is still freed by pybind11 (operator delete of the type's size).
//
// TracksViewOwners: record and enumeration objects handed out as views keep
// their owner alive through pybind11's keep-alive table, which the cycle
// collector cannot see; an owner that stores its own view (a Python
// subclass instance with `self.k = self.cfg_write`) was never freed. With
// this setup the class's instances take part in garbage collection: they
// report the owners they keep alive (tp_traverse) and drop them when the
// collector breaks a cycle (tp_clear). No dynamic attributes are added.
//
// Both rely on pybind11 internals (type_info::operator_new,
// internals::patients, instance::has_patients, clear_patients) and are
// compiled in only where shortcuts.h allows them (VBIND_FRESH_VALUE,
// VBIND_VIEW_OWNER_GC). Elsewhere FreshBeforeInit changes nothing and
// TracksViewOwners is a setup that leaves the class as pybind11 makes it. All
// of it runs with the interpreter lock held.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstring>
#include <new>
#include <typeinfo>

#include "shortcuts.h"

namespace vbind {

namespace py = pybind11;

#if VBIND_FRESH_VALUE

template <typename T>
void* NewFreshValue(std::size_t size_bytes) {
    void* memory = ::operator new(size_bytes);  // size_bytes == sizeof(T)
    std::memset(memory, 0, size_bytes);
    return new (memory) T();
}

// Call once, right after the class `cls` (of C++ type T) is created.
template <typename T, typename... Options>
void FreshBeforeInit(py::class_<T, Options...>& /*cls*/) {
    py::detail::type_info* info = py::detail::get_type_info(typeid(T));
    if (info == nullptr) {
        py::pybind11_fail("FreshBeforeInit: class not registered");
    }
    info->operator_new = &NewFreshValue<T>;
}

#else

template <typename T, typename... Options>
void FreshBeforeInit(py::class_<T, Options...>& /*cls*/) {}

#endif

#if VBIND_VIEW_OWNER_GC

inline int TraverseViewOwners(PyObject* self, visitproc visit, void* arg) {
    const auto* inst = reinterpret_cast<const py::detail::instance*>(self);
    if (inst->has_patients) {
        const auto& patients = py::detail::get_internals().patients;
        const auto found = patients.find(self);
        if (found != patients.end()) {
            for (PyObject* owner : found->second) {
                Py_VISIT(owner);
            }
        }
    }
#if PY_VERSION_HEX >= 0x03090000
    Py_VISIT(Py_TYPE(self));  // heap-type instances hold their type
#endif
    return 0;
}

inline int ClearViewOwners(PyObject* self) {
    if (reinterpret_cast<const py::detail::instance*>(self)->has_patients) {
        py::detail::clear_patients(self);
    }
    return 0;
}

// Pass to the class_ / enum_ constructor.
inline py::custom_type_setup TracksViewOwners() {
    return py::custom_type_setup([](PyHeapTypeObject* heap_type) {
        PyTypeObject* type = &heap_type->ht_type;
        type->tp_flags |= Py_TPFLAGS_HAVE_GC;
        type->tp_traverse = &TraverseViewOwners;
        type->tp_clear = &ClearViewOwners;
    });
}

#else

inline py::custom_type_setup TracksViewOwners() {
    return py::custom_type_setup([](PyHeapTypeObject* /*heap_type*/) {});
}

#endif

}  // namespace vbind
