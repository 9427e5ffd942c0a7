// formats/: the C++ side of the tools' file formats. Their readers and
// writers live in the Python package (the `vartel` tools); what is here only
// makes one of them fast and is bound into the host package's native module
// (python/host/log_text_bind.cpp). It builds on the message model
// (protocol/) and never on the bus client or the host engine: it does no I/O
// of its own, and the wire model does not depend on it.
//
// The decoded forms of `vartel decode` (text, JSON, CSV), made from
// candump -L text: the per-line work of the tool (reading the common log
// line, checking and decoding the frame, and writing each field of its
// record by the command table) done in one pass over many lines.
//
// The output is byte for byte what the Python package writes
// (vartel.cli.text_line with vartel.protocol.describe; json.dumps of
// vartel.cli.json_object with vartel.protocol.to_dict; csv.DictWriter rows
// of vartel.protocol.flat of that): that code stays the reference, and a
// line that this reader does not take exactly as the Python reader would is
// handed back to it instead (see LogTextResult).
// No I/O; safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/vartel_msg.h"

// A single's shortest text, as the Python package writes it: the fewest
// significant digits (6 to 9, printf's %g) whose text reads back as the
// same single; "nan", "inf" and "-inf" as Python's repr. `value` is
// rounded to a single first.
void AppendSingleText(double value, std::string& out);

// What the Python package holds for a float field: the double that the
// single's shortest text reads as (not the single widened).
double SingleFieldValue(float value);

// Python's repr() of a double (the shortest text that reads back as it).
void AppendDoubleRepr(double value, std::string& out);

// describe() of a decoded message: node, command name, tag where the type
// carries one, and every field of its record by the command table. Appended
// to `out`.
void AppendMessageText(const vartel_msg_t& msg, std::string& out);

// A line handed back: it is not in the common form (blank, comment, another
// layout, a frame this reader does not take, a bad line), so the caller
// reads it its own way. `begin` and `end` are byte offsets in the input
// (the line with its newline); `output_at` is the offset in `text` where its
// output, if any, belongs; `line` counts from 0 in the input.
struct LogTextLine {
    std::size_t output_at;
    std::size_t line;
    std::size_t begin;
    std::size_t end;
};

struct LogTextResult {
    std::string text;                 // the decoded lines, each with "\n"
    std::vector<LogTextLine> others;  // in input order
    std::size_t lines = 0;            // input lines read
};

// Reads `input`, complete lines each ending in '\n' (a last line without
// one is read as if it had it). A line of the form
//   (SECONDS.MICROS) CHANNEL III##F<hex bytes>
// (optional blanks around; hex digits of either case; 1-12 digits of
// seconds, 6 of micros; a 3-digit identifier; python-can's R or T token
// after the frame; at most 4096 bytes with the newline) is decoded when
// its type (identifier bits 5-10) has its bit set in `type_mask` and its
// node (bits 0-4) in `node_mask`, and skipped when not; every other line
// goes to `others`.
// `form` says which line each decoded frame gives.
enum class LogTextForm : uint8_t {
    kText,  // text_line()
    kJson,  // json.dumps(json_object())
    kCsv,   // the row of flat(json_object()) that csv.DictWriter(columns,
            // lineterminator="\n") writes; a frame with a key that is not
            // one of `columns` is handed back
};
LogTextResult DecodeLogText(std::string_view input, uint64_t type_mask, uint32_t node_mask,
                            LogTextForm form = LogTextForm::kText,
                            const std::vector<std::string>& columns = {});
