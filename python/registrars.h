// One function per registration step of the module `vavazuve`. Every
// binding file includes this header, and with it the strict integer
// conversion (strict_int.h) and the class guards (class_setup.h). module.cpp
// calls them in a fixed order: a function's signature text names the Python
// classes that exist when it is registered and native type names for the
// rest, so the order is part of the module's interface.
#pragma once

#include <pybind11/pybind11.h>

#include "class_setup.h"
#include "strict_int.h"

namespace vbind {

namespace py = pybind11;

void BindClockProbes(py::module_& m);    // probes.cpp
void BindVartel(py::module_& m);         // vartel_bind.cpp
void BindMessage(py::module_& m);        // message_bind.cpp
void BindStatus(py::module_& m);         // motion_bind.cpp
void BindCfg(py::module_& m);            // motion_bind.cpp
void BindSensorRecords(py::module_& m);  // peripheral_bind.cpp
void BindMotorRecords(py::module_& m);   // motion_bind.cpp
void BindLoadCellTare(py::module_& m);   // peripheral_bind.cpp
void BindAbsOrRel(py::module_& m);       // motion_bind.cpp
void BindLedAndDoors(py::module_& m);    // peripheral_bind.cpp
void BindAudio(py::module_& m);          // audio_boot_bind.cpp
void BindBootloader(py::module_& m);     // audio_boot_bind.cpp
void BindSequencing(py::module_& m);     // motion_bind.cpp
void BindTableRecords(py::module_& m);   // table_bind.cpp
void BindCmdType(py::module_& m);        // message_bind.cpp

}  // namespace vbind
