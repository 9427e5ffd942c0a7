/*
 * Builds outgoing messages for the bus as plain values. File-local helpers zero a message, stamp
 * its type and tag, and the public builders then fill one member of the payload union.
 * Configuration takes two steps: a Make function produces a record, and BuildCfgWrite or
 * BuildCfgRead copies it into the payload. The tag is itself a payload byte, so what a builder
 * writes after the helper returns must stay clear of it unless the block covers the whole payload.
 */
#include "vartel_commands.h"

#include <cstring>

namespace {

// The memset must come before the fields are set. It covers the whole union, so payload bytes a
// builder leaves alone go out as 0 rather than as stack leftovers. Builders without a uuid
// parameter get tag 0.
vartel_msg_t Message(vartel_cmd_type_t type, uint8_t uuid = 0) {
    vartel_msg_t msg;
    std::memset(&msg, 0, sizeof msg);
    msg.type = type;
    msg.uuid = uuid;
    return msg;
}

// Servo moves are also written through the stepper_move member, so both payloads must keep the
// same layout; a change to one record has to be matched in the other.
vartel_msg_t Move(vartel_cmd_type_t type, uint8_t motor_id, float position, float max_velocity,
                  float max_acceleration, abs_or_rel_t abs_or_rel, bool save, uint8_t uuid) {
    vartel_msg_t msg = Message(type, uuid);
    vartel_cmd_stepper_move_t& move = msg.stepper_move;
    // An index out of range wraps instead of failing: motor 5 (binary 101) becomes motor 1.
    move.motor_id = motor_id & kMotorIdMask;
    move.save = save ? 1 : 0;
    move.abs_or_rel = abs_or_rel & 1;
    move.position = position;
    move.max_velocity = max_velocity;
    move.max_acceleration = max_acceleration;
    return msg;
}

// Writes the index as a raw payload byte, which suits commands whose payload is just that byte;
// bits 2-7 end up 0.
vartel_msg_t MotorByte(vartel_cmd_type_t type, uint8_t motor_id) {
    vartel_msg_t msg = Message(type);
    msg.payload[0] = motor_id & kMotorIdMask;
    return msg;
}

// The record is later copied byte for byte into a payload, so bytes the chosen layout does not use
// have to be zeroed here.
vartel_cmd_cfg_t EmptyCfg(vartel_cfg_type_t type) {
    vartel_cmd_cfg_t cfg;
    std::memset(&cfg, 0, sizeof cfg);
    cfg.type = type;
    return cfg;
}

}  // namespace

vartel_msg_t BuildHeartbeat() {
    vartel_msg_t msg = Message(HEARTBEAT);
    msg.heartbeat.value = kHeartbeatValue;
    return msg;
}

vartel_msg_t BuildEStop(bool active) {
    vartel_msg_t msg = Message(ESTOP);
    msg.estop.active = active ? 1 : 0;
    return msg;
}

vartel_msg_t BuildStepperMove(uint8_t motor_id, float position, float max_velocity,
                              float max_acceleration, abs_or_rel_t abs_or_rel, bool save,
                              uint8_t uuid) {
    return Move(STEPPER_MOVE, motor_id, position, max_velocity, max_acceleration, abs_or_rel, save,
                uuid);
}

// Servo moves have no save option, so that bit is sent as 0.
vartel_msg_t BuildServoMove(uint8_t motor_id, float position, float max_velocity,
                            float max_acceleration, abs_or_rel_t abs_or_rel, uint8_t uuid) {
    return Move(SERVO_MOVE, motor_id, position, max_velocity, max_acceleration, abs_or_rel, false,
                uuid);
}

vartel_msg_t BuildServoAttach(uint8_t motor_id) { return MotorByte(SERVO_ATTACH, motor_id); }

vartel_msg_t BuildServoDetach(uint8_t motor_id) { return MotorByte(SERVO_DETACH, motor_id); }

vartel_msg_t BuildStepperHome(uint8_t motor_id, uint8_t uuid) {
    vartel_msg_t msg = Message(STEPPER_HOME, uuid);
    // Homing keeps seven bits where moves keep two: index 5 stays 5 here but turns into 1 in a
    // move.
    msg.stepper_home.motor_id = motor_id & kHomeMotorIdMask;
    return msg;
}

// The record is copied over the start of the payload after the tag was stored at byte 28, so it
// must end before that byte or the tag is lost.
vartel_msg_t BuildCfgWrite(const vartel_cmd_cfg_t& cfg, uint8_t uuid) {
    vartel_msg_t msg = Message(CFG_WRITE, uuid);
    std::memcpy(msg.payload, &cfg, sizeof cfg);
    return msg;
}

vartel_msg_t BuildCfgRead(const vartel_cmd_cfg_t& cfg) {
    vartel_msg_t msg = Message(CFG_READ);
    std::memcpy(msg.payload, &cfg, sizeof cfg);
    return msg;
}

vartel_msg_t BuildDelay(uint16_t delay, uint8_t uuid) {
    vartel_msg_t msg = Message(DELAY, uuid);
    msg.delay.delay = delay;
    return msg;
}

// No payload field is filled; whatever length the table gives this type is sent as zeros, followed
// by the tag.
vartel_msg_t BuildFixedXyz(uint8_t uuid) { return Message(FIXED_XYZ, uuid); }

vartel_cmd_cfg_t MakeStepperCfg(uint8_t motor_id, uint16_t microsteps, float steps_per_revolution,
                                float motor_max_velocity, float motor_max_acceleration,
                                float homing_velocity, bool flip_limit_orientation) {
    vartel_cmd_cfg_t cfg = EmptyCfg(STEPPER);
    vartel_stepper_cfg_t& s = cfg.stepper;
    s.motor_id = motor_id & kMotorIdMask;
    s.flip_limit_orientation = flip_limit_orientation ? 1 : 0;
    s.microsteps = microsteps;
    s.steps_per_revolution = steps_per_revolution;
    s.motor_max_velocity = motor_max_velocity;
    s.motor_max_acceleration = motor_max_acceleration;
    s.homing_velocity = homing_velocity;
    return cfg;
}

vartel_cmd_cfg_t MakeServoCfg(uint8_t motor_id, float min_position, float max_position,
                              float min_pwm_duration_us, float max_pwm_duration_us,
                              float motor_max_velocity, float motor_max_acceleration) {
    vartel_cmd_cfg_t cfg = EmptyCfg(SERVO);
    vartel_servo_cfg_t& s = cfg.servo;
    s.motor_id = motor_id & kMotorIdMask;
    s.min_position = min_position;
    s.max_position = max_position;
    s.min_pwm_duration_us = min_pwm_duration_us;
    s.max_pwm_duration_us = max_pwm_duration_us;
    s.motor_max_velocity = motor_max_velocity;
    s.motor_max_acceleration = motor_max_acceleration;
    return cfg;
}

// The result is meant for BuildCfgRead. With SERVO and motor 6 it holds that type, index 2 and
// zeros elsewhere. The write through the stepper member serves servo records too.
vartel_cmd_cfg_t MakeCfgQuery(vartel_cfg_type_t type, uint8_t motor_id) {
    vartel_cmd_cfg_t cfg = EmptyCfg(type);
    // motor_id occupies bits 0-1 of the first member byte in both layouts.
    cfg.stepper.motor_id = motor_id & kMotorIdMask;
    return cfg;
}

vartel_msg_t BuildGPIOWrite(uint8_t instance, uint16_t gpio_idx, bool state, uint8_t uuid) {
    vartel_msg_t msg = Message(GPIO_WRITE, uuid);
    msg.gpio_write.instance = instance;
    msg.gpio_write.gpio_idx = gpio_idx;
    msg.gpio_write.state = state ? 1 : 0;
    return msg;
}

vartel_msg_t BuildToneWrite(uint8_t instance, uint16_t frequency_hz, uint16_t duration_ms,
                            uint8_t uuid) {
    vartel_msg_t msg = Message(TONE, uuid);
    msg.tone.instance = instance;
    msg.tone.frequency_hz = frequency_hz;
    msg.tone.duration_ms = duration_ms;
    return msg;
}

vartel_msg_t BuildAnalogOutWrite(uint8_t instance, uint16_t value_mv, uint8_t uuid) {
    vartel_msg_t msg = Message(ANALOG_OUT, uuid);
    msg.analog_out.instance = instance;
    msg.analog_out.value_mv = value_mv;
    return msg;
}

vartel_msg_t BuildLoadCellTare(uint8_t instance, uint8_t uuid) {
    vartel_msg_t msg = Message(LOAD_CELL_TARE, uuid);
    msg.load_cell_tare.instance = instance;
    return msg;
}

vartel_msg_t BuildRGBLEDWrite(uint8_t red, uint8_t green, uint8_t blue, uint8_t uuid) {
    vartel_msg_t msg = Message(RGB_LED, uuid);
    msg.rgb_led.red = red;
    msg.rgb_led.green = green;
    msg.rgb_led.blue = blue;
    return msg;
}

// The sub-command is the one payload field set, and the remaining bytes stay 0.
vartel_msg_t BuildBootloaderCommand(vartel_bootloader_subcmd_t subcmd) {
    vartel_msg_t msg = Message(BOOTLOADER_COMMAND);
    msg.bootloader_command.type = subcmd;
    return msg;
}

vartel_msg_t BuildBootloaderData(const vartel_cmd_bootloader_data_t& data) {
    vartel_msg_t msg = Message(BOOTLOADER_DATA);
    // This fills the entire payload, replacing the zero tag that Message stored with byte 28 of
    // the block.
    std::memcpy(msg.payload, &data, sizeof data);
    return msg;
}
