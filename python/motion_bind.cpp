// Motion, status, configuration and sequencing records.
//
// Tests: tests/python/test_records.py (layouts, conversions, views; data in
// recorddata.py), test_received_payloads.py.
#include <pybind11/pybind11.h>

#include "bind_fields.h"
#include "protocol/payloads.h"
#include "registrars.h"
#include "table_records.h"

namespace vbind {

// Registers Python classes for records and enumerations in statement order. Most records take
// their whole class from the command table through TableRecordClass. VartelCfgMsg and MoveCommand
// are put together by hand, the first because it nests other classes, the second because one of
// its bits reads as an enumeration.
void BindStatus(py::module_& m) { TableRecordClass<vartel_cmd_status_t>(m); }

void BindCfg(py::module_& m) {
    using Rec = vartel_cmd_cfg_t;
    auto cls = RecordClass<Rec>(m, "VartelCfgMsg");

    // The nested classes come before the properties that use them, so signature texts can show
    // their Python names. Passing cls as scope makes this VartelCfgMsg.Type, and export_values
    // also puts STEPPER and SERVO on VartelCfgMsg itself.
    py::enum_<vartel_cfg_type_t> cfg_type(cls, "Type", TracksViewOwners());
    FreshBeforeInit(cfg_type);
    cfg_type.value("STEPPER", STEPPER).value("SERVO", SERVO).export_values();

    TableRecordClass<vartel_servo_cfg_t, &vartel_table::kServoCfg>(cls);
    TableRecordClass<vartel_stepper_cfg_t, &vartel_table::kStepperCfg>(cls);

    DefView<Rec, vartel_cfg_type_t, offsetof(Rec, type)>(cls, "type");
    DefView<Rec, vartel_servo_cfg_t, offsetof(Rec, servo)>(cls, "servo");
    DefView<Rec, vartel_stepper_cfg_t, offsetof(Rec, stepper)>(cls, "stepper");
}

void BindMotorRecords(py::module_& m) {
    TableRecordClass<vartel_cmd_stepper_home_t>(m);
    TableRecordClass<vartel_cmd_stepper_status_t>(m);
    TableRecordClass<vartel_cmd_servo_status_t>(m);
}

// Runs before BindSequencing in the module's registration order, so the class exists when
// MoveCommand's abs_or_rel is defined.
void BindAbsOrRel(py::module_& m) {
    py::enum_<abs_or_rel_t> cls(m, "AbsOrRel", TracksViewOwners());
    FreshBeforeInit(cls);
    cls.value("ABSOLUTE", ABSOLUTE).value("RELATIVE", RELATIVE).export_values();
}

void BindSequencing(py::module_& m) {
    TableRecordClass<vartel_cmd_fixed_xyz>(m);
    TableRecordClass<vartel_cmd_delay_t>(m);
    TableRecordClass<vartel_rsp_ack_t>(m);
    TableRecordClass<vartel_cmd_estop_t>(m);  // the whole byte is the flag
    TableRecordClass<vartel_cmd_heartbeat_t>(m);
    {
        using Rec = vartel_cmd_stepper_move_t;
        // Byte 0 is shared: motor_id takes bits 0 and 1, save bit 2 and this flag bit 7. Bits 3 to
        // 6 have no property.
        constexpr unsigned kAbsOrRelBit = 7;
        auto cls = RecordClass<Rec>(m, "MoveCommand");
        DefBits<Rec, 0, 0, 2>(cls, "motor_id");
        DefFlag<Rec, 0, 2>(cls, "save");
        // A single bit cannot be viewed as an enumeration object: it reads
        // as a new AbsOrRel member and accepts only AbsOrRel members.
        DefProperty(
            cls, "abs_or_rel",
            [](const Rec& rec) {
                return static_cast<abs_or_rel_t>((BytesOf(rec)[0] >> kAbsOrRelBit) & 1u);
            },
            [](Rec& rec, abs_or_rel_t value) {
                uint8_t& byte = BytesOf(rec)[0];
                // Clears bit 7 and keeps the other seven, then puts in the low bit of value: 0x05
                // with value 1 becomes 0x85, and 0x85 with value 0 goes back to 0x05.
                byte = static_cast<uint8_t>((byte & 0x7Fu) | ((value & 1u) << kAbsOrRelBit));
            });
        VBIND_SCALAR(cls, Rec, position);
        VBIND_SCALAR(cls, Rec, max_velocity);
        VBIND_SCALAR(cls, Rec, max_acceleration);
    }
}

}  // namespace vbind
