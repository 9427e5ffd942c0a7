// Record classes built from the command table (protocol/command_table.h).
//
// A record whose fields are all plain (whole-byte integers and floats,
// unsigned bit-fields, boolean bits and bytes) needs no hand-written
// binding: TableRecordClass<Rec> makes its class from the table's field
// list, with the same helpers (bind_fields.h) and so the same conversions
// and signature texts a hand binding would have. Records with nested
// records, enumerations, arrays or variants are bound by hand; asking for
// one of those here fails to compile.
//
// Tests: tests/python/test_records.py (every field of every class, literal
// layouts in recorddata.py), test_hostile.py (hostile values for every
// setter), test_tools_protocol.py (class names against the table).
//
// Threads: run with the interpreter lock held, at module initialisation.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "bind_fields.h"
#include "protocol/command_table.h"

namespace vbind {

// The table's description of the payload record type Rec (from the payload
// member list), or nullptr when no payload member has that type.
template <typename Rec>
constexpr const VartelRecordDesc* TableDescOf() {
    const VartelRecordDesc* desc = nullptr;
#define VBIND_DESC_OF(member, type, record) \
    if (std::is_same<Rec, type>::value) {   \
        desc = &vartel_table::record;       \
    }
    VARTEL_PAYLOAD_MEMBERS(VBIND_DESC_OF)
#undef VBIND_DESC_OF
    return desc;
}

// The fixed-width integer of `bits` bits, signed or not.
template <bool Signed, unsigned Bits>
using IntOfWidth = std::conditional_t<
    Bits == 8, std::conditional_t<Signed, int8_t, uint8_t>,
    std::conditional_t<Bits == 16, std::conditional_t<Signed, int16_t, uint16_t>,
                       std::conditional_t<Bits == 32, std::conditional_t<Signed, int32_t, uint32_t>,
                                          std::conditional_t<Signed, int64_t, uint64_t>>>>;

template <typename Rec, const VartelRecordDesc* Desc, std::size_t I, typename Cls>
void DefTableField(Cls& cls) {
    constexpr VartelFieldDesc f = Desc->fields[I];
    static_assert(IsPlainVartelField(f), "bind a record with this field by hand");
    constexpr std::size_t kOffset = f.byte_offset;
    if constexpr (f.kind == VartelFieldKind::kBool && f.bit_width == 8) {
        DefByteFlag<Rec, kOffset>(cls, f.name);
    } else if constexpr (f.kind == VartelFieldKind::kBool) {
        DefFlag<Rec, kOffset, f.bit_offset>(cls, f.name);
    } else if constexpr (f.bit_width < 8) {
        DefBits<Rec, kOffset, f.bit_offset, f.bit_width>(cls, f.name);
    } else if constexpr (f.kind == VartelFieldKind::kFloat) {
        DefScalar<Rec, float, kOffset>(cls, f.name);
    } else {
        using T = IntOfWidth<f.kind == VartelFieldKind::kSigned, f.bit_width>;
        DefScalar<Rec, T, kOffset>(cls, f.name);
    }
}

template <typename Rec, const VartelRecordDesc* Desc, typename Cls, std::size_t... I>
void DefTableFields(Cls& cls, std::index_sequence<I...>) {
    (DefTableField<Rec, Desc, I>(cls), ...);
}

// The last part of a dotted class name ("VartelCfgMsg.ServoCfg" -> "ServoCfg").
constexpr const char* LastNamePart(const char* name) {
    const char* last = name;
    for (const char* p = name; *p != '\0'; ++p) {
        if (*p == '.') {
            last = p + 1;
        }
    }
    return last;
}

// The class of the plain record Rec, named and filled from its description
// `Desc` (by default the one its payload member names), in `scope`: the
// module, or the class that holds a nested record's class.
template <typename Rec, const VartelRecordDesc* Desc = TableDescOf<Rec>(), typename Scope>
py::class_<Rec> TableRecordClass(Scope& scope) {
    // (No check of Desc against nullptr: GCC's sanitizer builds do not fold
    // the comparison of a variable's address; a null Desc fails below anyway.)
    static_assert(Desc->python_name != nullptr, "a record with a Python class");
    static_assert(Desc->size_bytes == sizeof(Rec), "the table's size of the record");
    static_assert(IsPlainVartelRecord(*Desc), "bind a record with nested parts by hand");
    auto cls = RecordClass<Rec>(scope, LastNamePart(Desc->python_name));
    DefTableFields<Rec, Desc>(cls, std::make_index_sequence<Desc->field_count>{});
    return cls;
}

}  // namespace vbind
