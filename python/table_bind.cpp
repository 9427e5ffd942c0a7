// Classes of plain payload records that no other binding file registers:
// a command type added to the table with a plain record gets its Python
// class here, named by the table, after every hand-bound class.
//
// Tests: tests/python/test_tools_protocol.py (every payload property gives a
// record of its class), test_records.py (the generic helpers, through the
// table-built classes).
#include <pybind11/pybind11.h>

#include "protocol/command_table.h"
#include "registrars.h"
#include "table_records.h"

namespace vbind {
namespace {

template <typename Rec>
void BindIfMissing(py::module_& m) {
    constexpr const VartelRecordDesc* desc = TableDescOf<Rec>();
    if constexpr (desc->python_name != nullptr && IsPlainVartelRecord(*desc)) {
        if (py::detail::get_type_info(typeid(Rec)) == nullptr) {
            TableRecordClass<Rec>(m);
        }
    }
}

}  // namespace

void BindTableRecords(py::module_& m) {
#define VBIND_MISSING(member, type, record) BindIfMissing<type>(m);
    VARTEL_PAYLOAD_MEMBERS(VBIND_MISSING)
#undef VBIND_MISSING
}

}  // namespace vbind
