// libFuzzer target: candump -L text to the decoded forms (formats/log_text.h).
//
// Input: byte 0 picks the form (text, JSON, CSV) and, for CSV, whether the
// header has every column or none; bytes 1-4 a type mask's low bits and a
// node mask; the rest the log text. Checks, besides memory and undefined
// behaviour: every input line is either decoded (or filtered out) or handed
// back, the handed-back lines are whole lines in input order, their output
// offsets grow and fall on line starts of the output, and the output is
// printable ASCII lines each ending in a newline.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "formats/log_text.h"
#include "protocol/command_table.h"

namespace {

void Check(bool ok) {
    if (!ok) {
        __builtin_trap();
    }
}

// Every key a decoded frame can have, nested fields as "outer.inner".
void Columns(const VartelRecordDesc& r, const std::string& prefix, std::vector<std::string>& out) {
    for (std::size_t i = 0; i < r.field_count; ++i) {
        const VartelFieldDesc& f = r.fields[i];
        if (f.kind == VartelFieldKind::kRecord) {
            Columns(*f.record, prefix + f.name + ".", out);
        } else {
            out.push_back(prefix + f.name);
        }
    }
}

std::vector<std::string> AllColumns() {
    std::vector<std::string> out = {"timestamp_ns", "channel", "node",    "command",
                                    "tag",          "frame",   "not_ours"};
    for (const VartelCommandDesc& c : kVartelCommands) {
        Columns(*c.record, "", out);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 5) {
        return 0;
    }
    static const std::vector<std::string> kAll = AllColumns();
    const LogTextForm form = data[0] % 3 == 0   ? LogTextForm::kText
                             : data[0] % 3 == 1 ? LogTextForm::kJson
                                                : LogTextForm::kCsv;
    const std::vector<std::string> none;
    const std::vector<std::string>& columns = (data[0] & 0x80) != 0 ? kAll : none;
    const uint64_t types = data[1] | uint64_t{data[2]} << 8 | ~uint64_t{0} << 16;
    const uint32_t nodes = data[3] | uint32_t{data[4]} << 8 | ~uint32_t{0} << 16;
    const std::string_view input(reinterpret_cast<const char*>(data + 5), size - 5);

    const LogTextResult r = DecodeLogText(input, types, nodes, form, columns);

    std::size_t lines = 0;
    for (std::size_t at = 0; at < input.size(); ++lines) {
        const std::size_t nl = input.find('\n', at);
        at = nl == std::string_view::npos ? input.size() : nl + 1;
    }
    Check(r.lines == lines);
    std::size_t last_line = 0;
    std::size_t last_out = 0;
    for (std::size_t i = 0; i < r.others.size(); ++i) {
        const LogTextLine& l = r.others[i];
        Check(i == 0 || l.line > last_line);
        Check(l.output_at >= last_out && l.output_at <= r.text.size());
        Check(l.output_at == 0 || r.text[l.output_at - 1] == '\n');
        Check(l.begin < l.end && l.end <= input.size());
        Check(l.begin == 0 || input[l.begin - 1] == '\n');
        Check(l.end == input.size() || input[l.end - 1] == '\n');
        last_line = l.line;
        last_out = l.output_at;
    }
    Check(r.text.empty() || r.text.back() == '\n');
    for (const char c : r.text) {
        Check(c == '\n' || (c >= ' ' && c < 0x7F));
    }
    return 0;
}
