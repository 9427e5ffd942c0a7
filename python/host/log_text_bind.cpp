// The decoded text, JSON and CSV forms of candump -L text (formats/log_text.h), for
// `vartel decode`. Converts only: the reading, decoding and formatting live
// in formats/log_text.cpp. The GIL stays held: the input is a Python
// object's buffer, read in place.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "formats/log_text.h"
#include "registrars.h"

namespace hbind {

// Gives Python the log text decoder and two number formatters. decode_log_text picks the output
// form from its name, runs DecodeLogText over the whole input and repacks the result as a tuple,
// with one inner tuple for each line left to the caller. double_repr and single_text each format
// one number into a new string. The three functions share no state and may be called in any order.
void BindLogText(py::module_& m) {
    m.def(
        "decode_log_text",
        [](const py::bytes& input, uint64_t type_mask, uint32_t node_mask, const std::string& form,
           const std::vector<std::string>& columns) {
            // 'text' matches no assignment below and keeps this default. An unknown name, such as
            // 'JSON' in capitals, raises ValueError before the input is looked at.
            LogTextForm f = LogTextForm::kText;
            if (form == "json") {
                f = LogTextForm::kJson;
            } else if (form == "csv") {
                f = LogTextForm::kCsv;
            } else if (form != "text") {
                throw py::value_error("form: 'text', 'json' or 'csv'");
            }
            // The view carries the length of the bytes object, so a zero byte does not end the
            // text.
            const std::string_view text = input;
            const LogTextResult r = DecodeLogText(text, type_mask, node_mask, f, columns);
            py::list others;
            for (const LogTextLine& l : r.others) {
                others.append(py::make_tuple(l.output_at, l.line, l.begin, l.end));
            }
            return py::make_tuple(py::str(r.text), others, r.lines);
        },
        py::arg("input"), py::arg("type_mask"), py::arg("node_mask"), py::arg("form") = "text",
        py::arg("columns") = std::vector<std::string>{},
        "Decoded lines, in the form 'text', 'json' or 'csv' (rows of `columns`) of candump -L text "
        "(complete lines): "
        "(text, others, lines). "
        "`others` lists the lines left to the caller as (offset in text, line index, "
        "begin, end) with byte offsets in `input`.");
    m.def(
        "double_repr",
        [](double value) {
            // The helper appends, so the string must start empty for the result to hold this
            // number alone.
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
