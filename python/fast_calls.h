// A shorter way into Vartel's methods for their common call.
//
// A pybind11 method call goes through its generic dispatcher: an argument
// tuple, a call record with two vectors, one type caster per argument with
// its type lookups, then the conversion of the result. For a method that
// only builds a frame and writes it, that costs more than the write itself.
// InstallFastCall gives the method's function object a vectorcall entry
// that takes the common call directly: positional arguments only, each of
// exactly the type the parameter converts without help (int for integers
// in range, float for float, True/False for bool, an object of the exact
// registered class for enumerations and records). It converts them as
// pybind11 would, releases the interpreter lock around the call, as the
// bound method does, and converts the result with pybind11's caster (an
// exception is translated as pybind11 translates it).
//
// Every other call (keywords, a missing or extra argument, another type, an
// integer out of range, a subclass, an object without a value) goes to
// pybind11's dispatcher unchanged, so conversions, errors and messages stay
// exactly pybind11's. The function object, its name, signature text and
// docstring do not change.
//
// The entry is written into CPython's function object and reads pybind11's
// instance header, so it is compiled in only where shortcuts.h allows it
// (VBIND_FAST_CALL); elsewhere InstallFastCall leaves every method on
// pybind11's dispatcher.
//
// Threads: install at module import, with the interpreter lock held.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

#include "shortcuts.h"

namespace fastcall {

namespace py = pybind11;

#if VBIND_FAST_CALL

// Loads one argument the way the common call passes it; false for anything
// else (the caller then lets pybind11 handle the whole call). Never leaves
// a Python error set.
template <typename T, typename Enable = void>
struct Arg;

template <typename T>
struct Arg<T, std::enable_if_t<std::is_integral<T>::value && std::is_unsigned<T>::value &&
                               !std::is_same<T, bool>::value>> {
    static bool Load(PyObject* o, T& out) {
        if (!PyLong_CheckExact(o)) {
            return false;
        }
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
        if (overflow != 0 || v < 0 ||
            static_cast<unsigned long long>(v) > std::numeric_limits<T>::max()) {
            return false;
        }
        out = static_cast<T>(v);
        return true;
    }
};

template <>
struct Arg<float> {
    static bool Load(PyObject* o, float& out) {
        if (!PyFloat_CheckExact(o)) {
            return false;
        }
        out = static_cast<float>(PyFloat_AS_DOUBLE(o));
        return true;
    }
};

template <>
struct Arg<bool> {
    static bool Load(PyObject* o, bool& out) {
        if (o != Py_True && o != Py_False) {
            return false;
        }
        out = o == Py_True;
        return true;
    }
};

// The value of an object of exactly T's registered class; nullptr for
// anything else.
template <typename T>
T* ValueOf(PyObject* o) {
    static PyTypeObject* type = nullptr;  // found once T is registered
    if (type == nullptr) {
        const py::detail::type_info* info = py::detail::get_type_info(typeid(T));
        if (info == nullptr) {
            return nullptr;
        }
        type = info->type;
    }
    if (Py_TYPE(o) != type) {
        return nullptr;
    }
    auto* inst = reinterpret_cast<py::detail::instance*>(o);
    if (!inst->simple_layout) {
        return nullptr;
    }
    return static_cast<T*>(inst->simple_value_holder[0]);
}

// Enumerations (by value) and records (by const reference).
template <typename T>
struct Arg<T, std::enable_if_t<std::is_enum<T>::value || std::is_class<T>::value>> {
    static bool Load(PyObject* o, const T*& out) {
        out = ValueOf<T>(o);
        return out != nullptr;
    }
};

template <typename T>
using Held = std::conditional_t<std::is_enum<T>::value || std::is_class<T>::value, const T*, T>;

template <typename T>
const T& Use(const T* p) {
    return *p;
}
template <typename T>
T Use(T v) {
    return v;
}

#if PYBIND11_VERSION_HEX >= 0x03000000
// pybind11's dispatcher takes METH_FASTCALL | METH_KEYWORDS: it is called as
// CPython's own vectorcall of such a function would call it.
constexpr int kDispatcherFlags = METH_FASTCALL | METH_KEYWORDS;

inline PyObject* Dispatch(PyObject* callable, PyObject* const* args, std::size_t nargs,
                          PyObject* kwnames) {
    auto* func = reinterpret_cast<PyCFunctionObject*>(callable);
    PyObject* result = nullptr;
    if (Py_EnterRecursiveCall(" while calling a Python object") == 0) {
        auto meth = reinterpret_cast<_PyCFunctionFastWithKeywords>(
            reinterpret_cast<void (*)()>(func->m_ml->ml_meth));
        result = meth(func->m_self, args, static_cast<Py_ssize_t>(nargs), kwnames);
        Py_LeaveRecursiveCall();
    }
    return result;
}
#else
// pybind11's own way in: the function's METH_VARARGS | METH_KEYWORDS entry
// with a tuple and a dict, as CPython would call it without a vectorcall.
constexpr int kDispatcherFlags = METH_VARARGS | METH_KEYWORDS;

inline PyObject* Dispatch(PyObject* callable, PyObject* const* args, std::size_t nargs,
                          PyObject* kwnames) {
    auto* func = reinterpret_cast<PyCFunctionObject*>(callable);
    PyObject* tuple = PyTuple_New(static_cast<Py_ssize_t>(nargs));
    if (tuple == nullptr) {
        return nullptr;
    }
    for (std::size_t i = 0; i < nargs; ++i) {
        Py_INCREF(args[i]);
        PyTuple_SET_ITEM(tuple, static_cast<Py_ssize_t>(i), args[i]);
    }
    PyObject* kwargs = nullptr;
    if (kwnames != nullptr) {
        kwargs = PyDict_New();
        if (kwargs == nullptr) {
            Py_DECREF(tuple);
            return nullptr;
        }
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(kwnames); ++i) {
            if (PyDict_SetItem(kwargs, PyTuple_GET_ITEM(kwnames, i),
                               args[nargs + static_cast<std::size_t>(i)]) < 0) {
                Py_DECREF(kwargs);
                Py_DECREF(tuple);
                return nullptr;
            }
        }
    }
    PyObject* result = nullptr;
    if (Py_EnterRecursiveCall(" while calling a Python object") == 0) {
        auto meth = reinterpret_cast<PyCFunctionWithKeywords>(
            reinterpret_cast<void (*)()>(func->m_ml->ml_meth));
        result = meth(func->m_self, tuple, kwargs);
        Py_LeaveRecursiveCall();
    }
    Py_XDECREF(kwargs);
    Py_DECREF(tuple);
    return result;
}
#endif

// The fast entry of a method whose C++ side is Derived::Invoke(const C&,
// A...) -> R.
template <typename Derived, typename R, typename C, typename... A>
struct Entry {
    static constexpr std::size_t kArgs = sizeof...(A);

    static PyObject* Vectorcall(PyObject* callable, PyObject* const* args, std::size_t nargsf,
                                PyObject* kwnames) {
        const std::size_t nargs = static_cast<std::size_t>(PyVectorcall_NARGS(nargsf));
        if (kwnames == nullptr && nargs == kArgs + 1) {
            const C* self = ValueOf<C>(args[0]);
            std::tuple<Held<std::decay_t<A>>...> held;
            if (self != nullptr && LoadAll(args + 1, held, std::index_sequence_for<A...>{})) {
                return Run(*self, held, std::index_sequence_for<A...>{});
            }
        }
        return Dispatch(callable, args, nargs, kwnames);
    }

    template <typename Tuple, std::size_t... I>
    static bool LoadAll(PyObject* const* args, Tuple& held, std::index_sequence<I...>) {
        return (Arg<std::decay_t<A>>::Load(args[I], std::get<I>(held)) && ...);
    }

    // Runs the call without the interpreter lock; converts the result, or
    // raises what the call threw as pybind11's translators would.
    template <typename Tuple, std::size_t... I>
    static PyObject* Run(const C& self, const Tuple& held, std::index_sequence<I...>) {
        std::optional<R> result;
        std::exception_ptr error;
        PyThreadState* state = PyEval_SaveThread();
        try {
            result.emplace(Derived::Invoke(self, Use(std::get<I>(held))...));
        } catch (...) {
            error = std::current_exception();
        }
        PyEval_RestoreThread(state);
        try {
            if (error) {
                std::rethrow_exception(error);
            }
            return py::detail::make_caster<R>::cast(std::move(*result),
                                                    py::return_value_policy::move, py::handle())
                .ptr();
        } catch (...) {
#if PYBIND11_VERSION_HEX >= 0x020D0000
            py::detail::try_translate_exceptions();
#else
            if (!py::detail::apply_exception_translators(
                    py::detail::get_local_internals().registered_exception_translators) &&
                !py::detail::apply_exception_translators(
                    py::detail::get_internals().registered_exception_translators)) {
                PyErr_SetString(PyExc_SystemError,
                                "Exception escaped from default exception translator!");
            }
#endif
            return nullptr;
        }
    }
};

template <auto Function>
struct Call;

// A const member function returning the int status.
template <typename C, typename... A, int (C::*Method)(A...) const>
struct Call<Method> : Entry<Call<Method>, int, C, A...> {
    static int Invoke(const C& self, A... args) { return (self.*Method)(args...); }
};

// A function of (const C&, A...), bound as a method of C.
template <typename R, typename C, typename... A, R (*Function)(const C&, A...)>
struct Call<Function> : Entry<Call<Function>, R, C, A...> {
    static R Invoke(const C& self, A... args) { return Function(self, args...); }
};

// The vectorcall entry CPython gives a built-in function of these flags.
inline vectorcallfunc CPythonEntry(int flags) {
    static PyMethodDef def = {"probe", nullptr, 0, nullptr};
    def.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&CPythonEntry));
    def.ml_flags = flags;
    PyObject* probe = PyCFunction_New(&def, nullptr);
    if (probe == nullptr) {
        PyErr_Clear();
        return nullptr;
    }
    const vectorcallfunc entry = reinterpret_cast<PyCFunctionObject*>(probe)->vectorcall;
    Py_DECREF(probe);
    return entry;
}

// Gives the method `name` of `cls` (bound by pybind11 from `Method`, with
// its interpreter lock released around the call) the fast entry. Leaves a
// method that is not a plain pybind11 function as it is.
template <auto Method>
void InstallFastCall(py::handle cls, const char* name) {
    py::object attr = py::getattr(cls, "__dict__")[name];
    if (!PyInstanceMethod_Check(attr.ptr())) {
        return;
    }
    PyObject* func = PyInstanceMethod_GET_FUNCTION(attr.ptr());
    if (!PyCFunction_Check(func)) {
        return;
    }
    auto* cfunc = reinterpret_cast<PyCFunctionObject*>(func);
    // The dispatcher's calling convention, and CPython's own entry for it
    // (none for METH_VARARGS, its FASTCALL trampoline otherwise): a function
    // already given another entry is left alone.
    if (cfunc->m_ml->ml_flags != kDispatcherFlags ||
        cfunc->vectorcall != CPythonEntry(kDispatcherFlags)) {
        return;
    }
    cfunc->vectorcall = &Call<Method>::Vectorcall;
}

#else  // !VBIND_FAST_CALL: pybind11's dispatcher for every call.

template <auto Method>
void InstallFastCall(py::handle /*cls*/, const char* /*name*/) {}

#endif

}  // namespace fastcall
