// The native module `vartel._native`. It returns and takes the record
// classes that `vavazuve` registers (VartelMsg and the payload classes), so
// it imports `vavazuve` first; pybind11 shares registered classes between
// the two modules.
#include <pybind11/pybind11.h>

#include "registrars.h"

namespace {

using Registrar = void (*)(pybind11::module_&);

constexpr Registrar kRegistrationOrder[] = {
    hbind::BindMessageClass, hbind::BindProtocolTable, hbind::BindEngine,  hbind::BindBuilders,
    hbind::BindLogging,      hbind::BindShortcuts,     hbind::BindLogText, hbind::BindWire,
};

}  // namespace

PYBIND11_MODULE(_native, m) {
    m.doc() = "Native core of the vartel host layer";
    pybind11::module_::import("vavazuve");
    for (Registrar registrar : kRegistrationOrder) {
        registrar(m);
    }
    hbind::BindPendingRequests(m);
    hbind::BindSimBus(m);
}
