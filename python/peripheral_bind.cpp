// Peripheral I/O records: sensor readings, GPIO, tone, analog out, load
// cell, RGB LED and doors. Every integer field is unsigned.
//
// Tests: tests/python/test_records.py (layouts, conversions; data in recorddata.py),
// test_received_payloads.py.
#include <pybind11/pybind11.h>

#include "bind_fields.h"
#include "protocol/payloads.h"
#include "registrars.h"

namespace vbind {

void BindSensorRecords(py::module_& m) {
    {
        using Rec = vartel_cmd_pressure_read_t;
        auto cls = RecordClass<Rec>(m, "PressureRead");
        VBIND_SCALAR(cls, Rec, instance);
        VBIND_SCALAR(cls, Rec, pressure);
    }
    {
        using Rec = vartel_cmd_temp_hum_read_t;
        auto cls = RecordClass<Rec>(m, "TempHumRead");
        VBIND_SCALAR(cls, Rec, instance);
        VBIND_SCALAR(cls, Rec, temperature);
        VBIND_SCALAR(cls, Rec, humidity);
    }
    {
        using Rec = vartel_cmd_gpio_read_t;
        auto cls = RecordClass<Rec>(m, "GPIORead");
        VBIND_SCALAR(cls, Rec, instance);
        VBIND_SCALAR(cls, Rec, state);
    }
    {
        using Rec = vartel_cmd_gpio_write_t;
        auto cls = RecordClass<Rec>(m, "GPIOWrite");
        VBIND_SCALAR(cls, Rec, instance);
        VBIND_SCALAR(cls, Rec, gpio_idx);
        DefFlag<Rec, 3, 0>(cls, "state");
    }
    {
        using Rec = vartel_cmd_tone_t;
        auto cls = RecordClass<Rec>(m, "Tone");
        VBIND_SCALAR(cls, Rec, instance);
        VBIND_SCALAR(cls, Rec, frequency_hz);
        VBIND_SCALAR(cls, Rec, duration_ms);
    }
    {
        using Rec = vartel_cmd_analog_out_t;
        auto cls = RecordClass<Rec>(m, "AnalogOut");
        VBIND_SCALAR(cls, Rec, instance);
        VBIND_SCALAR(cls, Rec, value_mv);
    }
    {
        using Rec = vartel_cmd_load_cell_read_t;
        auto cls = RecordClass<Rec>(m, "LoadCellRead");
        VBIND_SCALAR(cls, Rec, instance);
        VBIND_SCALAR(cls, Rec, load_mv);
    }
}

void BindLoadCellTare(py::module_& m) {
    using Rec = vartel_cmd_load_cell_tare_t;
    auto cls = RecordClass<Rec>(m, "LoadCellTare");
    VBIND_SCALAR(cls, Rec, instance);
}

void BindLedAndDoors(py::module_& m) {
    {
        using Rec = vartel_cmd_rgb_led_t;
        auto cls = RecordClass<Rec>(m, "RGBLED");
        VBIND_SCALAR(cls, Rec, red);
        VBIND_SCALAR(cls, Rec, green);
        VBIND_SCALAR(cls, Rec, blue);
    }
    {
        using Rec = vartel_cmd_door_closed_t;
        auto cls = RecordClass<Rec>(m, "Doors");
        DefBits<Rec, 0, 0, 1>(cls, "door1");
        DefBits<Rec, 0, 1, 1>(cls, "door2");
        DefBits<Rec, 0, 2, 1>(cls, "door3");
        DefBits<Rec, 0, 3, 1>(cls, "ext_button");
    }
}

}  // namespace vbind
