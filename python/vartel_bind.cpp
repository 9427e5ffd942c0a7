// Vartel: transport methods and device commands. Every method but the
// constructor converts its arguments with the interpreter lock held, runs
// the bus client without it, and converts the result after re-taking it, so
// no Python object is touched while the lock is released. Received records
// become VartelMsg objects through record_objects.h; the common calls of the
// transport and command methods take the shorter way of fast_calls.h.
//
// Tests: tests/python/test_bus.py (transport, results, log lines), test_commands.py (frames of
// every command), test_sim_e2e.py (against the simulator), test_fast_paths.py (the shorter
// calls), tests/cpp/bus_test.cpp.
#include <pybind11/pybind11.h>

#include <cstring>
#include <optional>

#include "bus/vartel.h"
#include "fast_calls.h"
#include "record_objects.h"
#include "registrars.h"

namespace vbind {
namespace {

using Release = py::call_guard<py::gil_scoped_release>;

// A fresh zero-filled record per call; the result owns a copy of it.
recobj::OptionalRecord ReceiveOne(const Vartel& bus) {
    vartel_msg_t msg;
    std::memset(&msg, 0, sizeof msg);
    if (bus.ReceiveMessage(msg) < 0) {
        return {};
    }
    return {msg};
}

recobj::RecordList ReceiveMany(const Vartel& bus, uint32_t max_count, uint32_t collect_ms) {
    return {bus.ReceiveMessages(max_count, collect_ms)};
}

}  // namespace

void BindVartel(py::module_& m) {
    py::class_<Vartel> cls(m, "Vartel");
    FreshBeforeInit(cls);  // socket -1 even without __init__
    cls.def(py::init<>())
        .def("Open", &Vartel::Open, Release())
        .def("Close", &Vartel::Close, Release())
        .def("SendMessage", &Vartel::SendMessage, py::arg("msg"), py::arg("dst_id"), Release())
        .def("ReceiveMessages", &ReceiveMany, py::arg("max_count") = 1, py::arg("collect_ms") = 0,
             Release())
        .def("ReceiveMessage", &ReceiveOne, Release());

    cls.def("Heartbeat", &Vartel::Heartbeat, Release())
        .def("EStop", &Vartel::EStop, Release())  // positional only
        .def("StepperMove", &Vartel::StepperMove, py::arg("dst_id"), py::arg("motor_id"),
             py::arg("position"), py::arg("max_velocity"), py::arg("max_acceleration"),
             py::arg("abs_or_rel"), py::arg("save"), py::arg("uuid"), Release())
        .def("ServoMove", &Vartel::ServoMove, py::arg("dst_id"), py::arg("motor_id"),
             py::arg("position"), py::arg("max_velocity"), py::arg("max_acceleration"),
             py::arg("abs_or_rel"), py::arg("uuid"), Release())
        .def("ServoAttach", &Vartel::ServoAttach, py::arg("dst_id"), py::arg("motor_id"), Release())
        .def("ServoDetach", &Vartel::ServoDetach, py::arg("dst_id"), py::arg("motor_id"), Release())
        .def("StepperHome", &Vartel::StepperHome, py::arg("dst_id"), py::arg("motor_id"),
             py::arg("uuid"), Release())
        .def("StepperCfgWrite", &Vartel::StepperCfgWrite, py::arg("dst_id"), py::arg("motor_id"),
             py::arg("microsteps"), py::arg("steps_per_revolution"), py::arg("motor_max_velocity"),
             py::arg("motor_max_acceleration"), py::arg("homing_velocity"),
             py::arg("flip_limit_orientation"), py::arg("uuid"), Release())
        .def("ServoCfgWrite", &Vartel::ServoCfgWrite, py::arg("dst_id"), py::arg("motor_id"),
             py::arg("min_position"), py::arg("max_position"), py::arg("min_pwm_duration_us"),
             py::arg("max_pwm_duration_us"), py::arg("motor_max_velocity"),
             py::arg("motor_max_acceleration"), py::arg("uuid"), Release())
        .def("StepperCfgRead", &Vartel::StepperCfgRead, py::arg("dst_id"), py::arg("motor_id"),
             Release())
        .def("ServoCfgRead", &Vartel::ServoCfgRead, py::arg("dst_id"), py::arg("motor_id"),
             Release())
        .def("CfgRead", &Vartel::CfgRead, py::arg("dst_id"), py::arg("cfg"), Release())
        .def("GPIOWrite", &Vartel::GPIOWrite, py::arg("dst_id"), py::arg("instance"),
             py::arg("gpio_idx"), py::arg("state"), py::arg("uuid"), Release())
        .def("ToneWrite", &Vartel::ToneWrite, py::arg("dst_id"), py::arg("instance"),
             py::arg("frequency"), py::arg("duration"), py::arg("uuid"), Release())
        .def("AnalogOutWrite", &Vartel::AnalogOutWrite, py::arg("dst_id"), py::arg("instance"),
             py::arg("value_mv"), py::arg("uuid"), Release())
        .def("LoadCellTare", &Vartel::LoadCellTare, py::arg("dst_id"), py::arg("instance"),
             py::arg("uuid"), Release())
        .def("RGBLEDWrite", &Vartel::RGBLEDWrite, py::arg("dst_id"), py::arg("red"),
             py::arg("green"), py::arg("blue"), py::arg("uuid"), Release())
        .def("BootloaderCommand", &Vartel::BootloaderCommand, py::arg("dst_id"), py::arg("subcmd"),
             Release())
        .def("Delay", &Vartel::Delay, py::arg("dst_id"), py::arg("delay"), py::arg("uuid"),
             Release())
        .def("SendToFixedXYZ", &Vartel::SendToFixedXYZ, py::arg("dst_id"), py::arg("uuid"),
             Release());

    // Same functions and signatures; only their common call skips the
    // dispatcher (each name with the member function it was bound from).
    using fastcall::InstallFastCall;
    InstallFastCall<&Vartel::SendMessage>(cls, "SendMessage");
    InstallFastCall<&Vartel::Heartbeat>(cls, "Heartbeat");
    InstallFastCall<&Vartel::EStop>(cls, "EStop");
    InstallFastCall<&Vartel::StepperMove>(cls, "StepperMove");
    InstallFastCall<&Vartel::ServoMove>(cls, "ServoMove");
    InstallFastCall<&Vartel::ServoAttach>(cls, "ServoAttach");
    InstallFastCall<&Vartel::ServoDetach>(cls, "ServoDetach");
    InstallFastCall<&Vartel::StepperHome>(cls, "StepperHome");
    InstallFastCall<&Vartel::StepperCfgWrite>(cls, "StepperCfgWrite");
    InstallFastCall<&Vartel::ServoCfgWrite>(cls, "ServoCfgWrite");
    InstallFastCall<&Vartel::StepperCfgRead>(cls, "StepperCfgRead");
    InstallFastCall<&Vartel::ServoCfgRead>(cls, "ServoCfgRead");
    InstallFastCall<&Vartel::CfgRead>(cls, "CfgRead");
    InstallFastCall<&Vartel::GPIOWrite>(cls, "GPIOWrite");
    InstallFastCall<&Vartel::ToneWrite>(cls, "ToneWrite");
    InstallFastCall<&Vartel::AnalogOutWrite>(cls, "AnalogOutWrite");
    InstallFastCall<&Vartel::LoadCellTare>(cls, "LoadCellTare");
    InstallFastCall<&Vartel::RGBLEDWrite>(cls, "RGBLEDWrite");
    InstallFastCall<&Vartel::BootloaderCommand>(cls, "BootloaderCommand");
    InstallFastCall<&Vartel::Delay>(cls, "Delay");
    InstallFastCall<&Vartel::SendToFixedXYZ>(cls, "SendToFixedXYZ");
    InstallFastCall<&ReceiveMany>(cls, "ReceiveMessages");
    InstallFastCall<&ReceiveOne>(cls, "ReceiveMessage");
}

}  // namespace vbind
