// The receive engine and requests.
#include "registrars.h"

namespace hbind {

void BindEngine(py::module_& /*m*/) {}

}  // namespace hbind
