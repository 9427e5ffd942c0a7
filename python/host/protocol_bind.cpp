// The protocol description table, as Python data.
#include "registrars.h"

namespace hbind {

void BindProtocolTable(py::module_& /*m*/) {}

}  // namespace hbind
