// Property helpers over the bytes of a record.
//
// Records are packed and usually live at an odd offset inside a message, so
// no helper hands out a reference to a field: scalars are copied in and out
// with memcpy at the field's byte offset, bit-fields are masked into their
// byte, and records or enumerations inside a record are handed out as views
// (a pointer into the owner's bytes with reference_internal, which ties the
// owner's lifetime to the view and returns the same view object while it
// lives). Assigning to a view property copies exactly the member's bytes.
//
// Conversion rules: an integer setter takes an int or an object with
// __index__ within its C++ type's range (strict_int.h; TypeError otherwise,
// record unchanged), a float setter a float or int rounded to single
// precision, an enumeration setter only a member of its class. All run with
// the interpreter lock held.
//
// Tests: tests/python/test_records.py (every helper, through the record classes),
// test_hostile.py (hostile values for every setter).
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#include "class_setup.h"
#include "strict_int.h"

namespace vbind {

namespace py = pybind11;

// A read-write property whose getter and setter are methods of `cls`, so
// their signature texts read `(self: vavazuve.X) -> T` and
// `(self: vavazuve.X, arg0: T) -> None`.
template <typename Cls, typename Get, typename Set, typename... Extra>
void DefProperty(Cls& cls, const char* name, Get&& get, Set&& set, const Extra&... extra) {
    cls.def_property(name, py::cpp_function(std::forward<Get>(get), py::is_method(cls)),
                     py::cpp_function(std::forward<Set>(set), py::is_method(cls)), extra...);
}

template <typename Rec>
const uint8_t* BytesOf(const Rec& rec) {
    return reinterpret_cast<const uint8_t*>(&rec);
}

template <typename Rec>
uint8_t* BytesOf(Rec& rec) {
    return reinterpret_cast<uint8_t*>(&rec);
}

// A scalar (integer or float) of type T at byte `Offset` of Rec.
template <typename Rec, typename T, std::size_t Offset, typename Cls>
void DefScalar(Cls& cls, const char* name) {
    static_assert(Offset + sizeof(T) <= sizeof(Rec), "field inside the record");
    DefProperty(
        cls, name,
        [](const Rec& rec) {
            T value;
            std::memcpy(&value, BytesOf(rec) + Offset, sizeof value);
            return value;
        },
        [](Rec& rec, T value) { std::memcpy(BytesOf(rec) + Offset, &value, sizeof value); });
}

// An unsigned bit-field of `Width` bits from bit `Shift` of byte `Offset`.
// Reads 0..2^Width-1; the setter takes 0-255, stores its low bits and
// leaves the other bits of the byte as they were.
template <typename Rec, std::size_t Offset, unsigned Shift, unsigned Width, typename Cls>
void DefBits(Cls& cls, const char* name) {
    static_assert(Offset < sizeof(Rec) && Shift + Width <= 8, "bits inside the record");
    constexpr unsigned kMask = ((1u << Width) - 1u) << Shift;
    DefProperty(
        cls, name,
        [](const Rec& rec) -> uint8_t {
            return static_cast<uint8_t>((BytesOf(rec)[Offset] & kMask) >> Shift);
        },
        [](Rec& rec, uint8_t value) {
            uint8_t& byte = BytesOf(rec)[Offset];
            byte = static_cast<uint8_t>((byte & ~kMask) | ((unsigned{value} << Shift) & kMask));
        });
}

// A boolean bit: reads True/False; the setter takes 0-255 (bools included)
// and stores 1 for any nonzero value, leaving the other bits.
template <typename Rec, std::size_t Offset, unsigned Bit, typename Cls>
void DefFlag(Cls& cls, const char* name) {
    static_assert(Offset < sizeof(Rec) && Bit < 8, "bit inside the record");
    constexpr unsigned kMask = 1u << Bit;
    DefProperty(
        cls, name, [](const Rec& rec) -> bool { return (BytesOf(rec)[Offset] & kMask) != 0; },
        [](Rec& rec, uint8_t value) {
            uint8_t& byte = BytesOf(rec)[Offset];
            byte = static_cast<uint8_t>(value != 0 ? (byte | kMask) : (byte & ~kMask));
        });
}

// A boolean byte: any nonzero byte reads True; the setter takes 0-255
// (bools included) and stores exactly 1 or 0.
template <typename Rec, std::size_t Offset, typename Cls>
void DefByteFlag(Cls& cls, const char* name) {
    static_assert(Offset < sizeof(Rec), "byte inside the record");
    DefProperty(
        cls, name, [](const Rec& rec) -> bool { return BytesOf(rec)[Offset] != 0; },
        [](Rec& rec, uint8_t value) { BytesOf(rec)[Offset] = value != 0 ? 1 : 0; });
}

// A view of a Member inside its owner, as a getter's result. pybind11 from 3.0
// returns an enumeration given by pointer as a copy, whatever the policy;
// its generic caster still makes the view (the same object while one lives,
// the owner kept alive), so the getters of enumeration views return this.
// The signature text is the Member's own.
template <typename Member>
struct ViewOf {
    Member* member;
};

// The result type of a view getter: ViewOf for an enumeration on pybind11 3,
// the plain pointer everywhere else (pybind11's own caster).
template <typename Member>
using ViewResult =
    std::conditional_t<PYBIND11_VERSION_HEX >= 0x03000000 && std::is_enum<Member>::value,
                       ViewOf<Member>, Member*>;

template <typename Member>
ViewResult<Member> MakeView(Member* member) {
    return ViewResult<Member>{member};
}

// A one-byte enumeration (or record) at byte `Offset`, read as a view of
// that byte and written by copying sizeof(Member) bytes.
template <typename Rec, typename Member, std::size_t Offset, typename Cls>
void DefView(Cls& cls, const char* name) {
    static_assert(Offset + sizeof(Member) <= sizeof(Rec), "member inside the record");
    static_assert(alignof(Member) == 1, "views of aligned members need pointer access");
    DefProperty(
        cls, name,
        [](Rec& rec) { return MakeView(reinterpret_cast<Member*>(BytesOf(rec) + Offset)); },
        [](Rec& rec, const Member& value) {
            std::memcpy(BytesOf(rec) + Offset, &value, sizeof(Member));
        },
        py::return_value_policy::reference_internal);
}

// Python buffer protocol over the record's own bytes: read-write, format
// 'B', one dimension of sizeof(Rec). A view's buffer aliases its owner.
template <typename Rec>
py::buffer_info RecordBuffer(Rec* rec) {
    return py::buffer_info(static_cast<void*>(rec), 1, py::format_descriptor<uint8_t>::format(), 1,
                           {static_cast<py::ssize_t>(sizeof(Rec))}, {py::ssize_t{1}}, false);
}

// A payload class: zero-filled constructor and buffer protocol; no other
// method, no docstring, no dynamic attributes. Guarded as class_setup.h
// describes (fresh value without __init__, views collectable in cycles).
template <typename Rec, typename Scope>
py::class_<Rec> RecordClass(Scope& scope, const char* name) {
    py::class_<Rec> cls(scope, name, py::buffer_protocol(), TracksViewOwners());
    FreshBeforeInit(cls);
    cls.def(py::init([]() {
        Rec* rec = new Rec;
        std::memset(static_cast<void*>(rec), 0, sizeof(Rec));
        return rec;
    }));
    cls.def_buffer([](Rec* rec) { return RecordBuffer(rec); });
    return cls;
}

}  // namespace vbind

namespace pybind11 {
namespace detail {

template <typename Member>
struct type_caster<vbind::ViewOf<Member>> {
    PYBIND11_TYPE_CASTER(vbind::ViewOf<Member>, make_caster<Member>::name);
    bool load(handle, bool) { return false; }  // results only
    // `parent` is the owner (the getter's self); the policy is
    // reference_internal, as for every view.
    static handle cast(const vbind::ViewOf<Member>& src, return_value_policy policy,
                       handle parent) {
        return type_caster_base<Member>::cast(src.member, policy, parent);
    }
};

}  // namespace detail
}  // namespace pybind11

// Scalar field by name: offset and type come from the record itself.
#define VBIND_SCALAR(cls, Rec, field) \
    ::vbind::DefScalar<Rec, decltype(Rec::field), offsetof(Rec, field)>(cls, #field)
