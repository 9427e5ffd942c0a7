// VartelMsg (header and payload properties) and the VartelCmdType enumeration.
//
// Every payload property addresses union byte 0 (message byte 18): reading
// gives a view of the record there that keeps the message alive (the same
// view object while one lives), assigning copies exactly the record's size.
// No property looks at or changes `type`.
#include <pybind11/pybind11.h>

#include <cstring>

#include "bind_fields.h"
#include "protocol/vartel_msg.h"
#include "registrars.h"

namespace vbind {
namespace {

template <typename Rec>
void DefPayload(py::class_<vartel_msg_t>& cls, const char* name) {
    DefView<vartel_msg_t, Rec, kVartelPayloadOffset>(cls, name);
}

// The audio block has alignment 4 but sits at an odd offset in the message,
// so it is only ever reached through a pointer and memcpy. The setter
// refuses None like every other record setter.
void DefAudioPayload(py::class_<vartel_msg_t>& cls, const char* name) {
    cls.def_property(name,
                     py::cpp_function(
                         [](vartel_msg_t& msg) {
                             return reinterpret_cast<vartel_cmd_audio_data_t*>(
                                 BytesOf(msg) + kVartelPayloadOffset);
                         },
                         py::is_method(cls)),
                     py::cpp_function(
                         [](vartel_msg_t& msg, const vartel_cmd_audio_data_t* block) {
                             std::memcpy(BytesOf(msg) + kVartelPayloadOffset, block,
                                         sizeof(vartel_cmd_audio_data_t));
                         },
                         py::is_method(cls), py::arg("arg0").none(false)),
                     py::return_value_policy::reference_internal);
}

}  // namespace

void BindMessage(py::module_& m) {
    py::class_<vartel_msg_t> cls(m, "VartelMsg", py::buffer_protocol(), TracksViewOwners());
    FreshBeforeInit(cls);
    cls.def(py::init([]() {
        auto* msg = new vartel_msg_t;
        std::memset(msg, 0, sizeof *msg);
        return msg;
    }));
    cls.def_buffer([](vartel_msg_t* msg) { return RecordBuffer(msg); });

    DefView<vartel_msg_t, vartel_cmd_type_t, offsetof(vartel_msg_t, type)>(cls, "type");
    VBIND_SCALAR(cls, vartel_msg_t, dst_id);
    VBIND_SCALAR(cls, vartel_msg_t, timestamp_ns);
    VBIND_SCALAR(cls, vartel_msg_t, index);
    VBIND_SCALAR(cls, vartel_msg_t, uuid);

    DefPayload<vartel_cmd_estop_t>(cls, "estop");
    DefPayload<vartel_cmd_status_t>(cls, "status");
    DefPayload<vartel_cmd_heartbeat_t>(cls, "heartbeat");
    DefPayload<vartel_cmd_stepper_move_t>(cls, "stepper_move");
    DefPayload<vartel_cmd_stepper_move_t>(cls, "servo_move");
    DefPayload<vartel_cmd_stepper_home_t>(cls, "stepper_home");
    DefPayload<vartel_cmd_cfg_t>(cls, "cfg_response");
    DefPayload<vartel_cmd_cfg_t>(cls, "cfg_read");
    DefPayload<vartel_cmd_cfg_t>(cls, "cfg_write");
    DefPayload<vartel_cmd_stepper_status_t>(cls, "stepper_status");
    DefPayload<vartel_cmd_servo_status_t>(cls, "servo_status");
    DefPayload<vartel_cmd_pressure_read_t>(cls, "pressure_read");
    DefPayload<vartel_cmd_temp_hum_read_t>(cls, "temp_hum_read");
    DefPayload<vartel_cmd_gpio_read_t>(cls, "gpio_read");
    DefPayload<vartel_cmd_gpio_write_t>(cls, "gpio_write");
    DefPayload<vartel_cmd_tone_t>(cls, "tone");
    DefPayload<vartel_cmd_analog_out_t>(cls, "analog_out");
    DefPayload<vartel_cmd_load_cell_read_t>(cls, "load_cell_read");
    DefPayload<vartel_cmd_load_cell_tare_t>(cls, "load_cell_tare");
    DefPayload<vartel_cmd_rgb_led_t>(cls, "rgb_led");
    DefPayload<vartel_cmd_door_closed_t>(cls, "doors");
    DefPayload<vartel_cmd_audio_data_cmd_t>(cls, "audio_data_cmd");
    DefAudioPayload(cls, "audio_data");
    DefPayload<vartel_cmd_bootloader_command_t>(cls, "bootloader_command");
    DefPayload<vartel_cmd_bootloader_response_t>(cls, "bootloader_response");
    DefPayload<vartel_cmd_bootloader_data_t>(cls, "bootloader_data");
    DefPayload<vartel_cmd_delay_t>(cls, "delay");
    DefPayload<vartel_cmd_fixed_xyz>(cls, "fixed_xyz");
    DefPayload<vartel_rsp_ack_t>(cls, "ack");
}

void BindCmdType(py::module_& m) {
    py::enum_<vartel_cmd_type_t> cls(m, "VartelCmdType", TracksViewOwners());
    FreshBeforeInit(cls);
    cls.value("ESTOP", ESTOP)
        .value("HEARTBEAT", HEARTBEAT)
        .value("STATUS", STATUS)
        .value("STEPPER_MOVE", STEPPER_MOVE)
        .value("SERVO_MOVE", SERVO_MOVE)
        .value("SERVO_ATTACH", SERVO_ATTACH)
        .value("SERVO_DETACH", SERVO_DETACH)
        .value("STEPPER_HOME", STEPPER_HOME)
        .value("CFG_WRITE", CFG_WRITE)
        .value("CFG_READ", CFG_READ)
        .value("CFG_RESPONSE", CFG_RESPONSE)
        .value("STEPPER_STATUS", STEPPER_STATUS)
        .value("SERVO_STATUS", SERVO_STATUS)
        .value("PRESSURE_READ", PRESSURE_READ)
        .value("TEMP_HUM_READ", TEMP_HUM_READ)
        .value("GPIO_READ", GPIO_READ)
        .value("GPIO_WRITE", GPIO_WRITE)
        .value("TONE", TONE)
        .value("ANALOG_OUT", ANALOG_OUT)
        .value("LOAD_CELL_READ", LOAD_CELL_READ)
        .value("LOAD_CELL_TARE", LOAD_CELL_TARE)
        .value("RGB_LED", RGB_LED)
        .value("DOOR_SENSOR", DOOR_SENSOR)
        .value("AUDIO_MAGNITUDE_DATA_BEGIN", AUDIO_MAGNITUDE_DATA_BEGIN)
        .value("AUDIO_MAGNITUDE_DATA_CONT", AUDIO_MAGNITUDE_DATA_CONT)
        .value("AUDIO_MAGNITUDE_DATA_END", AUDIO_MAGNITUDE_DATA_END)
        .value("BOOTLOADER_COMMAND", BOOTLOADER_COMMAND)
        .value("BOOTLOADER_RESPONSE", BOOTLOADER_RESPONSE)
        .value("BOOTLOADER_DATA", BOOTLOADER_DATA)
        .value("DELAY", DELAY)
        .value("FIXED_XYZ", FIXED_XYZ)
        .value("ACKNOWLEDGE", ACKNOWLEDGE)
        .export_values();
}

}  // namespace vbind
