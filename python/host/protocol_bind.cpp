// The protocol description table, as Python data, and the frame mapping on
// (can_id, data) pairs. Everything here converts: the table, the frame
// check and the encoding and decoding rules live in protocol/.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "host_records.h"
#include "protocol/command_table.h"
#include "protocol/field_facts.h"
#include "protocol/vartel_msg.h"
#include "registrars.h"

namespace hbind {
namespace {

// Turns the static command table into nested Python dicts and maps single frames to and from
// (can_id, data) pairs. Commands describes each command's payload through RecordDict, which takes
// its fields from FieldDict, which goes back to RecordDict for a nested record. Units and value
// names come from a second table, joined by command type. Each call builds new dicts, so a caller
// may change its result without affecting later calls. The frame functions work on a local frame
// buffer and keep nothing between calls.
const char* KindName(VartelFieldKind kind) {
    switch (kind) {
        case VartelFieldKind::kUnsigned:
            return "unsigned";
        case VartelFieldKind::kSigned:
            return "signed";
        case VartelFieldKind::kFloat:
            return "float";
        case VartelFieldKind::kBool:
            return "bool";
        case VartelFieldKind::kEnum:
            return "enum";
        case VartelFieldKind::kBytes:
            return "bytes";
        case VartelFieldKind::kRecord:
            return "record";
    }
    // The switch has no default, so a compiler can warn about a kind without a case; only a value
    // outside the listed kinds gets here.
    return "?";
}

// Declared ahead because FieldDict and RecordDict call each other. The recursion ends at fields
// whose record pointer is null, so the descriptors must not form a cycle.
py::dict RecordDict(const VartelRecordDesc& r);

// The two reserved values are tested before the conversion, or they would reach Python as ordinary
// integers.
py::object When(int16_t when) {
    if (when == kVartelAlways) {
        return py::none();
    }
    if (when == kVartelOtherwise) {
        return py::str("otherwise");
    }
    return py::int_(when);
}

py::dict FieldDict(const VartelFieldDesc& f) {
    py::dict d;
    d["name"] = f.name;
    d["byte_offset"] = f.byte_offset;
    d["bit_offset"] = f.bit_offset;
    d["bit_width"] = f.bit_width;
    d["count"] = f.count;
    d["kind"] = KindName(f.kind);
    // py::str and py::none have no common type for the conditional, hence the explicit py::object.
    d["enum"] = f.enumeration != nullptr ? py::object(py::str(f.enumeration->name)) : py::none();
    d["record"] = f.record != nullptr ? py::object(RecordDict(*f.record)) : py::none();
    d["when"] = When(f.when);
    return d;
}

py::dict RecordDict(const VartelRecordDesc& r) {
    py::dict d;
    d["name"] = r.name;
    d["python_name"] = r.python_name != nullptr ? py::object(py::str(r.python_name)) : py::none();
    d["size"] = r.size_bytes;
    d["plain"] = IsPlainVartelRecord(r);
    py::list fields;
    for (std::size_t i = 0; i < r.field_count; ++i) {
        fields.append(FieldDict(r.fields[i]));
    }
    d["fields"] = fields;
    return d;
}

py::list Commands() {
    py::list out;
    for (const VartelCommandDesc& c : kVartelCommands) {
        py::dict d;
        d["name"] = c.name;
        d["code"] = static_cast<int>(c.type);
        d["direction"] =
            c.direction == VartelDirection::kHostToNode ? "host_to_node" : "node_to_host";
        d["tagged"] = c.tagged;
        d["member"] = c.member != nullptr ? py::object(py::str(c.member)) : py::none();
        d["length"] = VartelPayloadLength(c);
        d["record"] = RecordDict(*c.record);
        const char* description = VartelCommandDescription(c.type);
        // A missing description becomes '' and not None, so callers can treat the entry as a
        // string.
        d["description"] = description != nullptr ? description : "";
        py::dict units;
        py::dict node_units;
        py::dict value_names;
        // The facts of all commands share one table, so it is scanned in full for each command. A
        // fact may carry any of the three parts: one with only a unit adds its path to units and
        // leaves the other two dicts without it.
        for (const VartelFieldFact& f : kVartelFieldFacts) {
            if (f.type != c.type) {
                continue;
            }
            if (f.unit != nullptr) {
                units[f.path] = f.unit;
            }
            if (f.node_unit != nullptr) {
                node_units[f.path] = f.node_unit;
            }
            if (f.values != nullptr) {
                value_names[f.path] = f.values->name;
            }
        }
        d["units"] = units;
        d["node_units"] = node_units;
        d["value_names"] = value_names;
        py::list refusals;  // result codes, ascending
        // Bit n set means code n is listed. For example, 0x0A has bits 1 and 3 set and gives [1,
        // 3]; 0 gives an empty list.
        const uint32_t codes = VartelRefusalCodes(c.type);
        for (int code = 0; code < 32; ++code) {
            if ((codes >> code) & 1u) {
                refusals.append(code);
            }
        }
        d["refusals"] = refusals;
        out.append(d);
    }
    return out;
}

// Taking the array by reference lets N be deduced, so the loop covers the whole table when entries
// are added.
template <std::size_t N>
py::dict EnumsOf(const VartelEnumDesc* const (&enums)[N]) {
    py::dict out;
    for (const VartelEnumDesc* e : enums) {
        py::dict values;
        for (std::size_t i = 0; i < e->value_count; ++i) {
            // Keyed by name, so two names with the same value both stay; a repeated name would
            // keep its last value.
            values[e->values[i].name] = e->values[i].value;
        }
        out[e->name] = values;
    }
    return out;
}

py::dict Enums() { return EnumsOf(kVartelEnums); }
py::dict NamedCodes() { return EnumsOf(kVartelNamedCodes); }

}  // namespace

void BindProtocolTable(py::module_& m) {
    m.def("commands", &Commands,
          "The command table: one dict per command type, in VartelCmdType order.");
    m.def("enums", &Enums, "Enumerations used by records: {C type name: {name: value}}.");
    m.def("named_codes", &NamedCodes,
          "Codes that nodes send in integer fields (result codes, states): "
          "{set name: {name: value}}; a command's value_names say which field carries which.");
    m.attr("PAYLOAD_OFFSET") = kVartelPayloadOffset;
    m.def(
        "check_frame",
        [](uint32_t can_id, std::size_t data_bytes) {
            return std::string(VartelFrameVerdictText(CheckVartelFrame(can_id, data_bytes)));
        },
        py::arg("can_id"), py::arg("data_bytes"),
        "Why a frame is not one of ours, or '' when it is.");
    m.def(
        "decode_frame",
        [](uint32_t can_id, const py::bytes& data) {
            const std::string bytes = data;
            // Zeroed so that the bytes after a short payload have a defined value when the frame
            // is decoded.
            uint8_t frame[kCanFdFrameBytes] = {};
            // The id takes the first bytes of the frame in the machine's own byte order;
            // encode_frame reads it back the same way.
            std::memcpy(frame, &can_id, sizeof can_id);
            // Longer data is cut to kVartelPayloadBytes without an error, which keeps the copy
            // inside the frame and the length byte in step with what was copied.
            const std::size_t n = std::min(bytes.size(), kVartelPayloadBytes);
            frame[kCanFrameLengthOffset] = static_cast<uint8_t>(n);
            std::memcpy(frame + kCanFrameDataOffset, bytes.data(), n);
            vartel_msg_t msg;
            // Must come before DecodeFrame: whatever the decoding leaves unset then reads as zero
            // and not as stack contents.
            std::memset(&msg, 0, sizeof msg);
            DecodeFrame(frame, msg);
            return MessageObject(msg);
        },
        py::arg("can_id"), py::arg("data"),
        "The decoding rule on a zeroed Message (no check; see check_frame).");
    m.def(
        "encode_frame",
        [](const vartel_msg_t& msg, uint16_t node) {
            // Not initialised here, so the id, length byte and data read below are those
            // EncodeFrame wrote.
            uint8_t frame[kCanFdFrameBytes];
            EncodeFrame(msg, node, frame);
            uint32_t can_id = 0;
            std::memcpy(&can_id, frame, sizeof can_id);
            // The length byte sets the size of the returned data, so a short payload comes back
            // without the rest of the buffer.
            return py::make_tuple(
                can_id, py::bytes(reinterpret_cast<const char*>(frame + kCanFrameDataOffset),
                                  frame[kCanFrameLengthOffset]));
        },
        py::arg("msg"), py::arg("node"), "The encoding rule: (can_id, data bytes).");
}

}  // namespace hbind
