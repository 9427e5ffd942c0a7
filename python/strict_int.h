// Strict integer conversion for every binding of this project.
//
// pybind11's own integer caster falls back to `int(obj)` (`__int__`) when
// conversion is allowed, so Decimal('440.9'), numpy.float32(3.7) and
// Fraction(7, 2) arrive truncated. Including this header replaces, for the
// including translation unit, the caster of every built-in integer type
// (signed/unsigned char, short, int, long, long long; not `char` or `bool`)
// with StrictIntCaster:
//   accepted: `int` (bool included, as 0/1) and any object with `__index__`
//             (numpy integers), whose value must fit the C++ type;
//   refused:  everything else (float, Decimal, Fraction, str, None, objects
//             with only `__int__`), values out of range, and an `__index__`
//             that raises. Refusal is a failed load: the call raises
//             TypeError ("incompatible function arguments") and nothing the
//             call would have written changes.
// The signature text stays `int`, and results convert as before.
//
// Rules for users: include this header in EVERY translation unit of an
// extension module that converts integers, before any code that converts
// one (an explicit specialization must be seen before its first use; a TU
// without it would use pybind11's caster, and two casters for one type in
// one program break the one-definition rule). The compiler reports a use
// before the specialization inside one TU. Self-contained: needs only
// pybind11 (2.10 or later) and Python >= 3.8. Loads run with the
// interpreter lock held, like every caster.
#pragma once

#include <pybind11/pybind11.h>

#include <limits>
#include <type_traits>

#include "float_text.h"  // the float caster's text on pybind11 3

namespace vbind {

template <typename T>
class StrictIntCaster {
    static_assert(std::is_integral<T>::value && !std::is_same<T, bool>::value, "integers only");

public:
    PYBIND11_TYPE_CASTER(T, pybind11::detail::const_name("int"));

    bool load(pybind11::handle src, bool /*convert*/) {
        PyObject* obj = src.ptr();
        if (obj == nullptr || (!PyLong_Check(obj) && !PyIndex_Check(obj))) {
            return false;
        }
        const auto index = pybind11::reinterpret_steal<pybind11::object>(PyNumber_Index(obj));
        if (!index) {  // a raising __index__
            PyErr_Clear();
            return false;
        }
        if constexpr (std::is_signed<T>::value) {
            int overflow = 0;
            const long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
            if (overflow != 0 || (v == -1 && PyErr_Occurred() != nullptr)) {
                PyErr_Clear();
                return false;
            }
            if (v < static_cast<long long>(std::numeric_limits<T>::min()) ||
                v > static_cast<long long>(std::numeric_limits<T>::max())) {
                return false;
            }
            value = static_cast<T>(v);
        } else {
            const unsigned long long v = PyLong_AsUnsignedLongLong(index.ptr());
            if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr) {
                PyErr_Clear();  // negative or too large
                return false;
            }
            if (v > static_cast<unsigned long long>(std::numeric_limits<T>::max())) {
                return false;
            }
            value = static_cast<T>(v);
        }
        return true;
    }

    static pybind11::handle cast(T src, pybind11::return_value_policy /*policy*/,
                                 pybind11::handle /*parent*/) {
        if constexpr (std::is_signed<T>::value) {
            return PyLong_FromLongLong(static_cast<long long>(src));
        }
        return PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(src));
    }
};

}  // namespace vbind

namespace pybind11 {
namespace detail {

#define VBIND_STRICT_INT(T) \
    template <>             \
    class type_caster<T> : public ::vbind::StrictIntCaster<T> {}

VBIND_STRICT_INT(signed char);
VBIND_STRICT_INT(unsigned char);
VBIND_STRICT_INT(short);
VBIND_STRICT_INT(unsigned short);
VBIND_STRICT_INT(int);
VBIND_STRICT_INT(unsigned int);
VBIND_STRICT_INT(long);
VBIND_STRICT_INT(unsigned long);
VBIND_STRICT_INT(long long);
VBIND_STRICT_INT(unsigned long long);

#undef VBIND_STRICT_INT

}  // namespace detail
}  // namespace pybind11
