// One function per area of the native module `vartel._native`, the compiled
// half of the host-layer package `vartel`. module.cpp calls them in order.
// Like the `vavazuve` binding, these files only convert: behaviour lives in
// protocol/ and bus/.
#pragma once

#include <pybind11/pybind11.h>

// Integers convert strictly here as in vavazuve (every file of the module
// includes this header before it converts anything).
#include "strict_int.h"

namespace hbind {

namespace py = pybind11;

void BindProtocolTable(py::module_& m);  // protocol_bind.cpp
void BindEngine(py::module_& m);         // engine_bind.cpp
void BindBuilders(py::module_& m);       // builders_bind.cpp
void BindLogging(py::module_& m);        // logging_bind.cpp
void BindShortcuts(py::module_& m);      // shortcuts_bind.cpp
void BindLogText(py::module_& m);        // log_text_bind.cpp
void BindWire(py::module_& m);           // wire_bind.cpp
void BindMessageClass(py::module_& m);   // message_class_bind.cpp
// pending_bind.cpp
void BindPendingRequests(py::module_& m);
void BindSimBus(py::module_& m);  // sim_bus_bind.cpp

}  // namespace hbind
