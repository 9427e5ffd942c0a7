// The decoded text and JSON forms of candump -L text (protocol/log_text.h), for
// `vartel decode`. Converts only: the reading, decoding and formatting live
// in protocol/log_text.cpp. The GIL stays held: the input is a Python
// object's buffer, read in place.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/log_text.h"
#include "registrars.h"

namespace hbind {

void BindLogText(py::module_& m) {
    m.def(
        "decode_log_text",
        [](const py::bytes& input, uint64_t type_mask, uint32_t node_mask, bool json) {
            const std::string_view text = input;
            const LogTextResult r = DecodeLogText(text, type_mask, node_mask,
                                                  json ? LogTextForm::kJson : LogTextForm::kText);
            py::list others;
            for (const LogTextLine& l : r.others) {
                others.append(py::make_tuple(l.output_at, l.line, l.begin, l.end));
            }
            return py::make_tuple(py::str(r.text), others, r.lines);
        },
        py::arg("input"), py::arg("type_mask"), py::arg("node_mask"), py::arg("json") = false,
        "Decoded text lines (with json, json.dumps lines) of candump -L text (complete lines): "
        "(text, others, lines). "
        "`others` lists the lines left to the caller as (offset in text, line index, "
        "begin, end) with byte offsets in `input`.");
    m.def(
        "double_repr",
        [](double value) {
            std::string out;
            AppendDoubleRepr(value, out);
            return out;
        },
        py::arg("value"), "repr() of a finite float, as the JSON form writes it.");
    m.def(
        "single_text",
        [](double value) {
            std::string out;
            AppendSingleText(value, out);
            return out;
        },
        py::arg("value"), "The shortest text of a single, as vartel.protocol writes it.");
}

}  // namespace hbind
