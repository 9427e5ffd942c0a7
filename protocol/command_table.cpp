/*
 * Looks up command descriptions by type code and judges whether a received CAN frame fits one of
 * them. Lookups go through one 256-entry index built from the command table, and the frame check
 * uses that lookup before comparing the data length with the command's record size. The second
 * half runs only at compile time: it stops the build when the command rows, their records and the
 * payload union members disagree.
 */
#include "command_table.h"

#include <array>

#include "can_id.h"
#include "vartel_msg.h"

namespace {

using vartel_id::kEffFlag;
using vartel_id::kErrFlag;
using vartel_id::kRtrFlag;

// 256 entries so that every byte value is a valid index.
using Index = std::array<const VartelCommandDesc*, 256>;

// The index is built on the first call, and C++ makes that initialisation thread-safe.
// Value-initialising the array leaves codes without a row null, which is how callers recognise an
// unassigned type. The stored pointers stay valid because the table has static storage.
const Index& Commands() {
    static const Index index = [] {
        Index t{};
        for (const VartelCommandDesc& c : kVartelCommands) {
            t[c.type] = &c;
        }
        return t;
    }();
    return index;
}

}  // namespace

// The code is not masked to six bits: 66 yields nullptr, not the row of code 2.
const VartelCommandDesc* FindVartelCommand(vartel_cmd_type_t type) { return Commands()[type]; }

const char* VartelCommandName(vartel_cmd_type_t type) {
    const VartelCommandDesc* c = FindVartelCommand(type);
    return c != nullptr ? c->name : nullptr;
}

uint8_t CanFdPaddedLength(std::size_t bytes) {
    if (bytes <= vartel_id::kClassicMaxLength) {
        return static_cast<uint8_t>(bytes);
    }
    // The steps must ascend, since the first one that fits is returned: 14 bytes give 16.
    for (uint8_t step : vartel_id::kFdLengthsAbove8) {
        if (bytes <= step) {
            return step;
        }
    }
    return vartel_id::kFdMaxLength;
}

// Flags are tested before the type because the low bits name a command only in a standard data
// frame. With several flags set, the first test decides the verdict.
VartelFrameVerdict CheckVartelFrame(uint32_t can_id, std::size_t data_bytes) {
    if ((can_id & kErrFlag) != 0) {
        return VartelFrameVerdict::kErrorFrame;
    }
    if ((can_id & kEffFlag) != 0) {
        return VartelFrameVerdict::kExtendedId;
    }
    if ((can_id & kRtrFlag) != 0) {
        return VartelFrameVerdict::kRemoteFrame;
    }
    const auto type = static_cast<vartel_cmd_type_t>(vartel_id::TypeOf(can_id));
    const VartelCommandDesc* c = FindVartelCommand(type);
    if (c == nullptr) {
        return VartelFrameVerdict::kUnassignedType;
    }
    const std::size_t payload = VartelPayloadLength(*c);
    // The tag adds one byte unless the payload already fills the frame. STEPPER_MOVE has 13
    // payload bytes, so 14 are sent and lengths 14 to 16 pass; ESTOP sends 2 and only 2 passes.
    const std::size_t sent = payload < kVartelPayloadBytes ? payload + 1 : payload;
    if (data_bytes < sent) {
        return VartelFrameVerdict::kTooShort;
    }
    if (data_bytes > CanFdPaddedLength(sent)) {
        return VartelFrameVerdict::kTooLong;
    }
    return VartelFrameVerdict::kOurs;
}

const char* VartelFrameVerdictText(VartelFrameVerdict verdict) {
    switch (verdict) {
        case VartelFrameVerdict::kOurs:
            return "";
        case VartelFrameVerdict::kExtendedId:
            return "extended (29-bit) identifier";
        case VartelFrameVerdict::kRemoteFrame:
            return "remote request frame";
        case VartelFrameVerdict::kErrorFrame:
            return "error frame";
        case VartelFrameVerdict::kUnassignedType:
            return "unassigned command type";
        case VartelFrameVerdict::kTooShort:
            return "fewer data bytes than the command type's payload and tag";
        case VartelFrameVerdict::kTooLong:
            return "more data bytes than the command type's payload and tag";
    }
    // Reached only for a value outside the enumerators.
    return "unknown verdict";
}

// ---------------------------------------------------------------------------
// The table against the payload union: every member has the size of its
// record's description, every row's member exists with the row's record,
// and the payload fits the union.

namespace {

struct UnionMember {
    const char* name;
    std::size_t size;
    const VartelRecordDesc* record;
};

constexpr UnionMember kUnionMembers[] = {
#define VARTEL_UNION_MEMBER(member, type, record) {#member, sizeof(type), &vartel_table::record},
    VARTEL_PAYLOAD_MEMBERS(VARTEL_UNION_MEMBER)
#undef VARTEL_UNION_MEMBER
};

// Usable in constant expressions, unlike strcmp. The final comparison is true only if both strings
// ended together, so a mere prefix does not match.
constexpr bool SameName(const char* a, const char* b) {
    while (*a != '\0' && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

constexpr bool MembersMatchUnion() {
    for (const UnionMember& u : kUnionMembers) {
        if (u.size != u.record->size_bytes) {
            return false;
        }
    }
    for (const VartelCommandDesc& c : kVartelCommands) {
        if (c.record->size_bytes == 0 || c.record->size_bytes > kVartelPayloadBytes) {
            return false;
        }
        // Rows such as SERVO_ATTACH have no union member, so only their size is checked.
        if (c.member == nullptr) {
            continue;
        }
        bool found = false;
        for (const UnionMember& u : kUnionMembers) {
            if (SameName(u.name, c.member)) {
                // Records are compared by address, because size alone would confuse kPressure with
                // kGpioRead, both 5 bytes.
                found = u.record == c.record;
            }
        }
        if (!found) {
            return false;
        }
    }
    return true;
}
static_assert(MembersMatchUnion(), "command table members and sizes match the payload union");

// The reverse of the check above: it catches a union member that no row names.
constexpr bool EveryMemberHasARow() {
    for (const UnionMember& u : kUnionMembers) {
        bool named = false;
        for (const VartelCommandDesc& c : kVartelCommands) {
            named = named || (c.member != nullptr && SameName(u.name, c.member));
        }
        if (!named) {
            return false;
        }
    }
    return true;
}
static_assert(EveryMemberHasARow(), "every payload member belongs to a command type");

// With a duplicate code, the later row would silently replace the earlier one in the index.
constexpr bool CodesUnique() {
    for (std::size_t i = 0; i < kVartelCommandCount; ++i) {
        for (std::size_t j = i + 1; j < kVartelCommandCount; ++j) {
            if (kVartelCommands[i].type == kVartelCommands[j].type) {
                return false;
            }
        }
    }
    return true;
}
static_assert(CodesUnique(), "one entry per command type");

}  // namespace
