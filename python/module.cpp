// The extension module `vavazuve`. PYBIND11_MODULE checks at import that the
// interpreter's major.minor is the one the module was built for.
//
// Tests: tests/python/test_module.py (names, registration order, signature texts, version check).
#include <pybind11/pybind11.h>

#include "registrars.h"

namespace {

using Registrar = void (*)(pybind11::module_&);

// Registration order: every Vartel method before any record or enumeration
// class, VartelMsg before the payload classes, VartelCmdType last.
constexpr Registrar kRegistrationOrder[] = {
    vbind::BindClockProbes,    // measure_high_res_time, measure_steady_time
    vbind::BindVartel,         // Vartel: transport and command methods
    vbind::BindMessage,        // VartelMsg: header and payload properties
    vbind::BindStatus,         // Status
    vbind::BindCfg,            // VartelCfgMsg (+ Type, ServoCfg, StepperCfg)
    vbind::BindSensorRecords,  // PressureRead .. LoadCellRead
    vbind::BindMotorRecords,   // StepperHome, StepperStatus, ServoStatus
    vbind::BindLoadCellTare,   // LoadCellTare
    vbind::BindAbsOrRel,       // AbsOrRel
    vbind::BindLedAndDoors,    // RGBLED, Doors
    vbind::BindAudio,          // AudioDataCmd, AudioData
    vbind::BindBootloader,     // VartelBootloaderCmd (+ SubCommand), responses, data
    vbind::BindSequencing,     // FixedXyzCommand .. MoveCommand
    vbind::BindTableRecords,   // plain records of the table not bound above
    vbind::BindCmdType,        // VartelCmdType
};

}  // namespace

PYBIND11_MODULE(vavazuve, m) {
    m.doc() = "Vartel Host Interface";
    for (Registrar registrar : kRegistrationOrder) {
        registrar(m);
    }
}
