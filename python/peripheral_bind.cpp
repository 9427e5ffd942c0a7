// Peripheral I/O records: sensor readings, GPIO, tone, analog out, load
// cell, RGB LED and doors. All plain: their fields come from the command
// table, and this file only fixes the order in which the classes register.
//
// Tests: tests/python/test_records.py (layouts, conversions; data in recorddata.py),
// test_received_payloads.py.
#include <pybind11/pybind11.h>

#include "protocol/payloads.h"
#include "registrars.h"
#include "table_records.h"

namespace vbind {

void BindSensorRecords(py::module_& m) {
    TableRecordClass<vartel_cmd_pressure_read_t>(m);
    TableRecordClass<vartel_cmd_temp_hum_read_t>(m);
    TableRecordClass<vartel_cmd_gpio_read_t>(m);
    TableRecordClass<vartel_cmd_gpio_write_t>(m);
    TableRecordClass<vartel_cmd_tone_t>(m);
    TableRecordClass<vartel_cmd_analog_out_t>(m);
    TableRecordClass<vartel_cmd_load_cell_read_t>(m);
}

void BindLoadCellTare(py::module_& m) { TableRecordClass<vartel_cmd_load_cell_tare_t>(m); }

void BindLedAndDoors(py::module_& m) {
    TableRecordClass<vartel_cmd_rgb_led_t>(m);
    TableRecordClass<vartel_cmd_door_closed_t>(m);
}

}  // namespace vbind
