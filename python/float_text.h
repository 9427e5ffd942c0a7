// The signature text of a `float` parameter on pybind11 3.
//
// pybind11 3 writes a float parameter as
// "typing.SupportsFloat | typing.SupportsIndex" (results stay "float"); the
// module's signature texts say "float". Including this header gives the
// including translation unit, on pybind11 3 only, a caster for `float` that
// is pybind11's own for `double` narrowed to single precision (pybind11
// loads every floating type as a double and narrows it, so values, accepted
// objects and refusals stay pybind11's) with the text "float" both ways.
// Earlier pybind11 releases already write "float": nothing changes there.
//
// Rules: as for strict_int.h, which includes this header (every translation
// unit of both extension modules includes that one before it converts
// anything). Loads run with the interpreter lock held.
#pragma once

#include <pybind11/pybind11.h>

#if PYBIND11_VERSION_HEX >= 0x03000000

namespace pybind11 {
namespace detail {

template <>
class type_caster<float> {
public:
    PYBIND11_TYPE_CASTER(float, const_name("float"));

    bool load(handle src, bool convert) {
        make_caster<double> wide;
        if (!wide.load(src, convert)) {
            return false;
        }
        value = static_cast<float>(cast_op<double>(wide));
        return true;
    }

    static handle cast(float src, return_value_policy policy, handle parent) {
        return make_caster<double>::cast(static_cast<double>(src), policy, parent);
    }
};

}  // namespace detail
}  // namespace pybind11

#endif
