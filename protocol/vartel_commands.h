// Message builders for every device command the host sends.
//
// Each builder starts from an all-zero message, sets the command type, fills
// the payload record and the tag, and returns the message by value. They
// check no argument: fields narrower than their argument take its low bits
// (masks below), everything else is copied whole, and every byte they do not
// name stays 0. The destination node is not part of the message: the caller
// hands it to the send path, which keeps its low 5 bits.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>

#include "vartel_msg.h"

constexpr uint8_t kMotorIdMask = 0x03;      // 2-bit motor index (moves, attach, cfg)
constexpr uint8_t kHomeMotorIdMask = 0x7F;  // 7-bit motor index (homing)
constexpr uint8_t kHeartbeatValue = 0xFF;

vartel_msg_t BuildHeartbeat();
vartel_msg_t BuildEStop(bool active);
vartel_msg_t BuildStepperMove(uint8_t motor_id, float position, float max_velocity,
                              float max_acceleration, abs_or_rel_t abs_or_rel, bool save,
                              uint8_t uuid);
vartel_msg_t BuildServoMove(uint8_t motor_id, float position, float max_velocity,
                            float max_acceleration, abs_or_rel_t abs_or_rel, uint8_t uuid);
vartel_msg_t BuildServoAttach(uint8_t motor_id);
vartel_msg_t BuildServoDetach(uint8_t motor_id);
vartel_msg_t BuildStepperHome(uint8_t motor_id, uint8_t uuid);
vartel_msg_t BuildCfgWrite(const vartel_cmd_cfg_t& cfg, uint8_t uuid);
vartel_msg_t BuildCfgRead(const vartel_cmd_cfg_t& cfg);
vartel_msg_t BuildDelay(uint16_t delay, uint8_t uuid);
vartel_msg_t BuildFixedXyz(uint8_t uuid);

// Configuration records for the per-motor write and read commands.
vartel_cmd_cfg_t MakeStepperCfg(uint8_t motor_id, uint16_t microsteps, float steps_per_revolution,
                                float motor_max_velocity, float motor_max_acceleration,
                                float homing_velocity, bool flip_limit_orientation);
vartel_cmd_cfg_t MakeServoCfg(uint8_t motor_id, float min_position, float max_position,
                              float min_pwm_duration_us, float max_pwm_duration_us,
                              float motor_max_velocity, float motor_max_acceleration);
// Only `type` and the motor index set: what a configuration read asks for.
vartel_cmd_cfg_t MakeCfgQuery(vartel_cfg_type_t type, uint8_t motor_id);

vartel_msg_t BuildGPIOWrite(uint8_t instance, uint16_t gpio_idx, bool state, uint8_t uuid);
vartel_msg_t BuildToneWrite(uint8_t instance, uint16_t frequency_hz, uint16_t duration_ms,
                            uint8_t uuid);
vartel_msg_t BuildAnalogOutWrite(uint8_t instance, uint16_t value_mv, uint8_t uuid);
vartel_msg_t BuildLoadCellTare(uint8_t instance, uint8_t uuid);
vartel_msg_t BuildRGBLEDWrite(uint8_t red, uint8_t green, uint8_t blue, uint8_t uuid);
// Sends the sub-command's byte whatever its value; tag 0.
vartel_msg_t BuildBootloaderCommand(vartel_bootloader_subcmd_t subcmd);
// All 64 bytes copied; no tag (byte 28 of the block is the message's uuid).
vartel_msg_t BuildBootloaderData(const vartel_cmd_bootloader_data_t& data);
