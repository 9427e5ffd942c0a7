// The message builders of protocol/vartel_commands.h, one function each,
// for the host layer's node methods: `_native.build_<command>(...)` returns
// a new VartelMsg with tag 0 (a request puts a free tag in). Parameter names
// and types are those of vavazuve.Vartel's command methods less dst_id and
// uuid, so a wrong type raises TypeError before anything is sent.
#include <pybind11/pybind11.h>

#include <cstring>
#include <string>

#include "protocol/vartel_commands.h"
#include "registrars.h"

namespace hbind {

// Registers module functions that each turn plain Python arguments into one finished message; no
// connection is involved and no state is kept between calls. pybind11 converts the arguments
// first, then control goes straight to a builder or through a lambda that supplies what Python
// does not pass. Some configuration functions also assemble the record themselves before handing
// it to the builder. The enumeration and record types in these signatures must be registered with
// pybind11 before a call can convert them.
void BindBuilders(py::module_& m) {
    using py::arg;
    // Bound by address because there is no trailing tag argument to fill in; builders that take
    // one need a lambda, or Python would have to pass it.
    m.def("build_heartbeat", &BuildHeartbeat);
    m.def("build_estop", &BuildEStop, arg("active"));
    // The names in arg() attach to the lambda's parameters by position. The three floats are
    // interchangeable to the compiler, so a swapped pair would build and mislabel keyword
    // arguments.
    m.def(
        "build_stepper_move",
        [](uint8_t motor_id, float position, float max_velocity, float max_acceleration,
           abs_or_rel_t abs_or_rel, bool save) {
            return BuildStepperMove(motor_id, position, max_velocity, max_acceleration, abs_or_rel,
                                    save, 0);
        },
        arg("motor_id"), arg("position"), arg("max_velocity"), arg("max_acceleration"),
        arg("abs_or_rel"), arg("save"));
    m.def(
        "build_servo_move",
        [](uint8_t motor_id, float position, float max_velocity, float max_acceleration,
           abs_or_rel_t abs_or_rel) {
            return BuildServoMove(motor_id, position, max_velocity, max_acceleration, abs_or_rel,
                                  0);
        },
        arg("motor_id"), arg("position"), arg("max_velocity"), arg("max_acceleration"),
        arg("abs_or_rel"));
    m.def("build_servo_attach", &BuildServoAttach, arg("motor_id"));
    m.def("build_servo_detach", &BuildServoDetach, arg("motor_id"));
    m.def(
        "build_stepper_home", [](uint8_t motor_id) { return BuildStepperHome(motor_id, 0); },
        arg("motor_id"));
    // The lambda fixes the tag at 0, whereas the read builder below takes the record alone and is
    // bound directly.
    m.def(
        "build_cfg_write", [](const vartel_cmd_cfg_t& cfg) { return BuildCfgWrite(cfg, 0); },
        arg("cfg"));
    m.def("build_cfg_read", &BuildCfgRead, arg("cfg"));
    // Builds the record and wraps it in one step, giving the same kind of message as
    // build_cfg_write without a Python-side record.
    m.def(
        "build_stepper_cfg_write",
        [](uint8_t motor_id, uint16_t microsteps, float steps_per_revolution,
           float motor_max_velocity, float motor_max_acceleration, float homing_velocity,
           bool flip_limit_orientation) {
            return BuildCfgWrite(
                MakeStepperCfg(motor_id, microsteps, steps_per_revolution, motor_max_velocity,
                               motor_max_acceleration, homing_velocity, flip_limit_orientation),
                0);
        },
        arg("motor_id"), arg("microsteps"), arg("steps_per_revolution"), arg("motor_max_velocity"),
        arg("motor_max_acceleration"), arg("homing_velocity"), arg("flip_limit_orientation"));
    // Six floats in a row reach MakeServoCfg by position, so this order must follow its parameter
    // list.
    m.def(
        "build_servo_cfg_write",
        [](uint8_t motor_id, float min_position, float max_position, float min_pwm_duration_us,
           float max_pwm_duration_us, float motor_max_velocity, float motor_max_acceleration) {
            return BuildCfgWrite(
                MakeServoCfg(motor_id, min_position, max_position, min_pwm_duration_us,
                             max_pwm_duration_us, motor_max_velocity, motor_max_acceleration),
                0);
        },
        arg("motor_id"), arg("min_position"), arg("max_position"), arg("min_pwm_duration_us"),
        arg("max_pwm_duration_us"), arg("motor_max_velocity"), arg("motor_max_acceleration"));
    // The motor kind is fixed by which function is called; Python passes only the id, and the
    // query record is made here.
    m.def(
        "build_stepper_cfg_read",
        [](uint8_t motor_id) { return BuildCfgRead(MakeCfgQuery(STEPPER, motor_id)); },
        arg("motor_id"));
    m.def(
        "build_servo_cfg_read",
        [](uint8_t motor_id) { return BuildCfgRead(MakeCfgQuery(SERVO, motor_id)); },
        arg("motor_id"));
    // The delay must fit 16 bits: 65535 converts, while 65536 or a negative number is refused
    // before the lambda runs.
    m.def(
        "build_delay", [](uint16_t delay) { return BuildDelay(delay, /*uuid=*/0); }, arg("delay"));
    m.def("build_send_to_fixed_xyz", [] { return BuildFixedXyz(0); });
    m.def(
        "build_gpio_write",
        [](uint8_t instance, uint16_t gpio_idx, bool state) {
            return BuildGPIOWrite(instance, gpio_idx, state, 0);
        },
        arg("instance"), arg("gpio_idx"), arg("state"));
    m.def(
        "build_tone_write",
        [](uint8_t instance, uint16_t frequency, uint16_t duration) {
            return BuildToneWrite(instance, frequency, duration, 0);
        },
        arg("instance"), arg("frequency"), arg("duration"));
    m.def(
        "build_analog_out_write",
        [](uint8_t instance, uint16_t value_mv) {
            return BuildAnalogOutWrite(instance, value_mv, 0);
        },
        arg("instance"), arg("value_mv"));
    m.def(
        "build_load_cell_tare", [](uint8_t instance) { return BuildLoadCellTare(instance, 0); },
        arg("instance"));
    // Each channel is 8 bits wide, so 255 is the largest value that converts.
    m.def(
        "build_rgb_led_write",
        [](uint8_t red, uint8_t green, uint8_t blue) {
            return BuildRGBLEDWrite(red, green, blue, 0);
        },
        arg("red"), arg("green"), arg("blue"));
    m.def("build_bootloader_command", &BuildBootloaderCommand, arg("subcmd"));
    m.def(
        "build_bootloader_data",
        [](const py::bytes& block) {
            // The copy keeps the length of the bytes object, so zero bytes inside a block do not
            // cut it short.
            const std::string bytes = block;
            vartel_cmd_bootloader_data_t data;
            // The size must match exactly: 63 bytes raises ValueError, so a caller pads a short
            // last block itself. With fewer bytes the copy below would read past the string, and
            // with more it would drop the tail.
            if (bytes.size() != sizeof data.data) {
                throw py::value_error("a bootloader block is 64 bytes, not " +
                                      std::to_string(bytes.size()));
            }
            // Fills the whole array, which holds no defined contents until here.
            std::memcpy(data.data, bytes.data(), sizeof data.data);
            return BuildBootloaderData(data);
        },
        arg("block"));
}

}  // namespace hbind
