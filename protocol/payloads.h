// Payload records of the bus protocol.
//
// Every record is a plain value: packed (alignment 1, no gaps) except the
// audio magnitude block, which keeps the 4-byte alignment of its floats.
// Multi-byte fields are little-endian (host order on the target), floats are
// IEEE 754 single precision. Bit-fields count from bit 0 (value 0x01) of
// their byte; GCC lays `uint8_t` bit-fields out that way on little-endian
// targets, and tests/cpp pin every bit position against literal bytes.
//
// Records live inside the packed message (payload union at offset 18), so
// their multi-byte fields are usually misaligned: access them by member
// (the compiler knows the struct is packed) or with memcpy, never through a
// pointer or reference to the field itself.
//
// Bits and bytes without a named field are written as 0 by every record the
// host builds and pass through untouched in received records.
#pragma once

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------
// Enumerations. Unscoped with a one-byte underlying type: the Python binding
// relies on the implicit conversion to an integer for its comparison rules.

enum vartel_cfg_type_t : uint8_t {
    STEPPER = 0,
    SERVO = 1,
};

enum abs_or_rel_t : uint8_t {
    ABSOLUTE = 0,
    RELATIVE = 1,
};

enum vartel_bootloader_subcmd_t : uint8_t {
    VERSION = 0,
    START = 1,
    END = 2,
    REBOOT = 3,
    FINALIZE = 4,
    ACK = 5,
    NACK = 6,
};

// ---------------------------------------------------------------------------
// Motion, status and configuration.

struct __attribute__((packed)) vartel_cmd_estop_t {
    uint8_t active;  // 1 = emergency stop active, 0 = released
};

struct __attribute__((packed)) vartel_cmd_heartbeat_t {
    uint8_t value;  // 0xFF in every heartbeat the host sends
};

struct __attribute__((packed)) vartel_cmd_status_t {
    uint8_t estop_active : 1;   // byte 0 bit 0
    uint8_t limit_switch0 : 1;  // bit 1
    uint8_t limit_switch1 : 1;  // bit 2
    uint8_t limit_switch2 : 1;  // bit 3
    uint8_t button0 : 1;        // bit 4
    uint8_t : 3;                // bits 5-7: not exposed
    uint8_t reserved1;          // byte 1: not exposed
    uint8_t stepper_status0;
    uint8_t stepper_status1;
    uint8_t stepper_status2;
    uint8_t servo_status0;
    uint8_t servo_status1;
    uint8_t servo_status2;
};

// One move of one motor; serves stepper and servo moves alike.
struct __attribute__((packed)) vartel_cmd_stepper_move_t {
    uint8_t motor_id : 2;    // bits 0-1
    uint8_t save : 1;        // bit 2 (0 in a servo move)
    uint8_t : 4;             // bits 3-6: always 0
    uint8_t abs_or_rel : 1;  // bit 7: an abs_or_rel_t value
    float position;          // target (absolute) or displacement (relative)
    float max_velocity;
    float max_acceleration;
};

struct __attribute__((packed)) vartel_cmd_stepper_home_t {
    uint8_t motor_id : 7;  // bits 0-6
    uint8_t : 1;           // bit 7: not exposed
};

struct __attribute__((packed)) vartel_stepper_cfg_t {
    uint8_t motor_id : 2;                // bits 0-1
    uint8_t : 1;                         // bit 2: not exposed
    uint8_t flip_limit_orientation : 1;  // bit 3
    uint8_t : 4;                         // bits 4-7: not exposed
    uint16_t microsteps;
    float steps_per_revolution;
    float motor_max_velocity;
    float motor_max_acceleration;
    float homing_velocity;
};

struct __attribute__((packed)) vartel_servo_cfg_t {
    uint8_t motor_id : 2;  // bits 0-1
    uint8_t error : 1;     // bit 2
    uint8_t : 5;           // bits 3-7: not exposed
    uint8_t reserved[2];   // not exposed
    float min_position;
    float max_position;
    float min_pwm_duration_us;
    float max_pwm_duration_us;
    float motor_max_velocity;
    float motor_max_acceleration;
};

// Configuration of one motor: written, requested and reported with it.
struct __attribute__((packed)) vartel_cmd_cfg_t {
    vartel_cfg_type_t type;  // which union member is meant
    union __attribute__((packed)) {
        vartel_stepper_cfg_t stepper;
        vartel_servo_cfg_t servo;
    };
};

struct __attribute__((packed)) vartel_cmd_stepper_status_t {
    uint8_t motor_id;
    uint8_t status;
    uint8_t homing_status;
    uint8_t limit_switch;
    float position;
    float send_position;
};

struct __attribute__((packed)) vartel_cmd_servo_status_t {
    uint8_t motor_id;
    uint8_t status;
    float position;
};

struct __attribute__((packed)) vartel_cmd_delay_t {
    uint16_t delay;  // unit is the node's
};

struct __attribute__((packed)) vartel_cmd_fixed_xyz {
    uint8_t reserved;  // no field; sent as 0
};

struct __attribute__((packed)) vartel_rsp_ack_t {
    int32_t error;  // the node's result code; 0 = accepted
};

// ---------------------------------------------------------------------------
// Peripheral I/O.

struct __attribute__((packed)) vartel_cmd_pressure_read_t {
    uint8_t instance;
    uint32_t pressure;
};

struct __attribute__((packed)) vartel_cmd_temp_hum_read_t {
    uint8_t instance;
    uint16_t temperature;
    uint16_t humidity;
};

struct __attribute__((packed)) vartel_cmd_gpio_read_t {
    uint8_t instance;
    uint32_t state;
};

struct __attribute__((packed)) vartel_cmd_gpio_write_t {
    uint8_t instance;
    uint16_t gpio_idx;
    uint8_t state : 1;  // byte 3 bit 0
    uint8_t : 7;        // bits 1-7: 0 when the host builds it
};

struct __attribute__((packed)) vartel_cmd_tone_t {
    uint8_t instance;
    uint16_t frequency_hz;
    uint16_t duration_ms;
};

struct __attribute__((packed)) vartel_cmd_analog_out_t {
    uint8_t instance;
    uint16_t value_mv;
};

struct __attribute__((packed)) vartel_cmd_load_cell_read_t {
    uint8_t instance;
    float load_mv;
};

struct __attribute__((packed)) vartel_cmd_load_cell_tare_t {
    uint8_t instance;
};

struct __attribute__((packed)) vartel_cmd_rgb_led_t {
    uint8_t red;
    uint8_t green;
    uint8_t blue;
};

struct __attribute__((packed)) vartel_cmd_door_closed_t {
    uint8_t door1 : 1;       // bit 0
    uint8_t door2 : 1;       // bit 1
    uint8_t door3 : 1;       // bit 2
    uint8_t ext_button : 1;  // bit 3
    uint8_t : 4;             // bits 4-7: no field
};

// ---------------------------------------------------------------------------
// Audio magnitude stream and bootloader.

struct __attribute__((packed)) vartel_cmd_audio_data_cmd_t {
    uint32_t stream_id;
};

// Sixteen magnitudes; the one record with the natural alignment of its
// floats. Inside a message it sits at offset 18 and is therefore misaligned:
// copy it out with memcpy before using it as a vartel_cmd_audio_data_t.
struct alignas(4) vartel_cmd_audio_data_t {
    float magnitudes[16];
};

struct __attribute__((packed)) vartel_cmd_bootloader_command_t {
    vartel_bootloader_subcmd_t type;
};

struct __attribute__((packed)) vartel_cmd_bootloader_version_t {
    uint8_t running_version_major;
    uint8_t running_version_minor;
    uint8_t running_version_patch;
    uint8_t slot1_version_major;
    uint8_t slot1_version_minor;
    uint8_t slot1_version_patch;
};

// Five bytes of the node's bootloader, copied whole and never interpreted.
struct __attribute__((packed)) vartel_cmd_bootloader_status_t {
    uint8_t bytes[5];
};

struct __attribute__((packed)) vartel_cmd_bootloader_response_t {
    vartel_bootloader_subcmd_t type;
    union __attribute__((packed)) {
        vartel_cmd_bootloader_version_t version;
        vartel_cmd_bootloader_status_t status;
    };
};

struct __attribute__((packed)) vartel_cmd_bootloader_data_t {
    uint8_t data[64];
};

// ---------------------------------------------------------------------------
// Layout checks: sizes and field offsets are part of the wire format.

#define VARTEL_ASSERT_OFFSET(T, field, off) \
    static_assert(offsetof(T, field) == (off), #T "::" #field " offset")

static_assert(sizeof(vartel_cfg_type_t) == 1 && sizeof(abs_or_rel_t) == 1 &&
                  sizeof(vartel_bootloader_subcmd_t) == 1,
              "enumerations take one byte");

static_assert(sizeof(vartel_cmd_estop_t) == 1, "estop size");
static_assert(sizeof(vartel_cmd_heartbeat_t) == 1, "heartbeat size");
static_assert(sizeof(vartel_cmd_status_t) == 8, "status size");
VARTEL_ASSERT_OFFSET(vartel_cmd_status_t, stepper_status0, 2);
VARTEL_ASSERT_OFFSET(vartel_cmd_status_t, servo_status2, 7);
static_assert(sizeof(vartel_cmd_stepper_move_t) == 13, "move size");
VARTEL_ASSERT_OFFSET(vartel_cmd_stepper_move_t, position, 1);
VARTEL_ASSERT_OFFSET(vartel_cmd_stepper_move_t, max_velocity, 5);
VARTEL_ASSERT_OFFSET(vartel_cmd_stepper_move_t, max_acceleration, 9);
static_assert(sizeof(vartel_cmd_stepper_home_t) == 1, "home size");
static_assert(sizeof(vartel_stepper_cfg_t) == 19, "stepper cfg size");
VARTEL_ASSERT_OFFSET(vartel_stepper_cfg_t, microsteps, 1);
VARTEL_ASSERT_OFFSET(vartel_stepper_cfg_t, steps_per_revolution, 3);
VARTEL_ASSERT_OFFSET(vartel_stepper_cfg_t, motor_max_velocity, 7);
VARTEL_ASSERT_OFFSET(vartel_stepper_cfg_t, motor_max_acceleration, 11);
VARTEL_ASSERT_OFFSET(vartel_stepper_cfg_t, homing_velocity, 15);
static_assert(sizeof(vartel_servo_cfg_t) == 27, "servo cfg size");
VARTEL_ASSERT_OFFSET(vartel_servo_cfg_t, min_position, 3);
VARTEL_ASSERT_OFFSET(vartel_servo_cfg_t, max_position, 7);
VARTEL_ASSERT_OFFSET(vartel_servo_cfg_t, min_pwm_duration_us, 11);
VARTEL_ASSERT_OFFSET(vartel_servo_cfg_t, max_pwm_duration_us, 15);
VARTEL_ASSERT_OFFSET(vartel_servo_cfg_t, motor_max_velocity, 19);
VARTEL_ASSERT_OFFSET(vartel_servo_cfg_t, motor_max_acceleration, 23);
static_assert(sizeof(vartel_cmd_cfg_t) == 28, "cfg size");
VARTEL_ASSERT_OFFSET(vartel_cmd_cfg_t, stepper, 1);
VARTEL_ASSERT_OFFSET(vartel_cmd_cfg_t, servo, 1);
static_assert(sizeof(vartel_cmd_stepper_status_t) == 12, "stepper status size");
VARTEL_ASSERT_OFFSET(vartel_cmd_stepper_status_t, position, 4);
VARTEL_ASSERT_OFFSET(vartel_cmd_stepper_status_t, send_position, 8);
static_assert(sizeof(vartel_cmd_servo_status_t) == 6, "servo status size");
VARTEL_ASSERT_OFFSET(vartel_cmd_servo_status_t, position, 2);
static_assert(sizeof(vartel_cmd_delay_t) == 2, "delay size");
static_assert(sizeof(vartel_cmd_fixed_xyz) == 1, "fixed xyz size");
static_assert(sizeof(vartel_rsp_ack_t) == 4, "ack size");

static_assert(sizeof(vartel_cmd_pressure_read_t) == 5, "pressure size");
VARTEL_ASSERT_OFFSET(vartel_cmd_pressure_read_t, pressure, 1);
static_assert(sizeof(vartel_cmd_temp_hum_read_t) == 5, "temp/hum size");
VARTEL_ASSERT_OFFSET(vartel_cmd_temp_hum_read_t, temperature, 1);
VARTEL_ASSERT_OFFSET(vartel_cmd_temp_hum_read_t, humidity, 3);
static_assert(sizeof(vartel_cmd_gpio_read_t) == 5, "gpio read size");
VARTEL_ASSERT_OFFSET(vartel_cmd_gpio_read_t, state, 1);
static_assert(sizeof(vartel_cmd_gpio_write_t) == 4, "gpio write size");
VARTEL_ASSERT_OFFSET(vartel_cmd_gpio_write_t, gpio_idx, 1);
static_assert(sizeof(vartel_cmd_tone_t) == 5, "tone size");
VARTEL_ASSERT_OFFSET(vartel_cmd_tone_t, frequency_hz, 1);
VARTEL_ASSERT_OFFSET(vartel_cmd_tone_t, duration_ms, 3);
static_assert(sizeof(vartel_cmd_analog_out_t) == 3, "analog out size");
VARTEL_ASSERT_OFFSET(vartel_cmd_analog_out_t, value_mv, 1);
static_assert(sizeof(vartel_cmd_load_cell_read_t) == 5, "load cell size");
VARTEL_ASSERT_OFFSET(vartel_cmd_load_cell_read_t, load_mv, 1);
static_assert(sizeof(vartel_cmd_load_cell_tare_t) == 1, "tare size");
static_assert(sizeof(vartel_cmd_rgb_led_t) == 3, "rgb size");
VARTEL_ASSERT_OFFSET(vartel_cmd_rgb_led_t, blue, 2);
static_assert(sizeof(vartel_cmd_door_closed_t) == 1, "doors size");

static_assert(sizeof(vartel_cmd_audio_data_cmd_t) == 4, "audio cmd size");
static_assert(sizeof(vartel_cmd_audio_data_t) == 64 && alignof(vartel_cmd_audio_data_t) == 4,
              "audio block size and alignment");
static_assert(sizeof(vartel_cmd_bootloader_command_t) == 1, "bootloader command size");
static_assert(sizeof(vartel_cmd_bootloader_version_t) == 6, "bootloader version size");
static_assert(sizeof(vartel_cmd_bootloader_status_t) == 5, "bootloader status size");
static_assert(sizeof(vartel_cmd_bootloader_response_t) == 7, "bootloader response size");
VARTEL_ASSERT_OFFSET(vartel_cmd_bootloader_response_t, version, 1);
VARTEL_ASSERT_OFFSET(vartel_cmd_bootloader_response_t, status, 1);
static_assert(sizeof(vartel_cmd_bootloader_data_t) == 64, "bootloader data size");
