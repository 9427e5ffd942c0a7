// The model of one simulated node: three steppers, three servos, sensors,
// GPIO, tone, analog outputs, RGB LED, doors, the audio magnitude stream and
// the bootloader. Behaviour and codes: docs/simulator.md.
//
// Time: every call takes `now_ns`, nanoseconds on one monotonic clock, never
// decreasing from call to call. The model has no clock, thread or I/O of its
// own: the caller delivers frames (OnMessage), calls Advance at or after
// NextDeadlineNs(), and sends what the model appended to `out`, in order,
// with the node's id as the frame's node bits.
//
// Units: stepper positions in revolutions (rev, rev/s, rev/s^2), servo
// positions in degrees (deg, deg/s, deg/s^2), DELAY in milliseconds.
//
// Not thread-safe; one owner (the fleet).
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <random>
#include <vector>

#include "core/bootloader.h"
#include "core/motion_profile.h"
#include "protocol/vartel_msg.h"

namespace vsim {

constexpr int64_t kNsPerMs = 1000000;
constexpr int64_t kNever = INT64_MAX;
constexpr unsigned kMotorsPerKind = 3;  // steppers 0-2, servos 0-2
constexpr std::size_t kMotionQueueDepth = 16;
constexpr unsigned kGpioPins = 32;  // instance 0 only
constexpr unsigned kAnalogOutputs = 2;

// Stepper status codes (STEPPER_STATUS.status, STATUS.stepper_statusN).
enum StepperState : uint8_t {
    kStepperIdle = 0,
    kStepperMoving = 1,
    kStepperHoming = 2,
    kStepperStopped = 3
};
// STEPPER_STATUS.homing_status.
enum HomingState : uint8_t { kNotHomed = 0, kHoming = 1, kHomed = 2 };
// Servo status codes (SERVO_STATUS.status, STATUS.servo_statusN).
enum ServoState : uint8_t {
    kServoDetachedState = 0,
    kServoHolding = 1,
    kServoMoving = 2,
    kServoStopped = 3
};

struct NodeOptions {
    int64_t status_period_ns = 50 * kNsPerMs;         // motor status while moving
    int64_t pressure_period_ns = 1000 * kNsPerMs;     // 0 = never
    int64_t temp_hum_period_ns = 2000 * kNsPerMs;     // 0 = never
    int64_t load_cell_period_ns = 500 * kNsPerMs;     // 0 = never
    int64_t door_mean_interval_ns = 4000 * kNsPerMs;  // random door/button changes; 0 = never
    int64_t input_toggle_period_ns = 0;               // GPIO pin 31 toggles; 0 = never
    int64_t audio_period_ns = 0;                      // unsolicited spectra; 0 = only after a tone
    unsigned audio_blocks = 4;                        // AUDIO_MAGNITUDE_DATA_CONT frames per stream
    int64_t reboot_ns = 300 * kNsPerMs;               // time the node is offline after REBOOT
    FirmwareVersion firmware{1, 0, 0};
    std::array<double, kMotorsPerKind> park_rev{0.0, 0.0, 0.0};  // FIXED_XYZ targets
    double home_distance_rev = 0.5;  // power-on distance to each stepper's limit switch
    int nack_block = -1;             // bootloader fault injection; -1 = off
};

class Node {
public:
    Node(uint8_t id, const NodeOptions& options, uint64_t seed, int64_t now_ns);

    uint8_t Id() const { return id_; }

    // One frame for this node (its own id or the broadcast id 31). The
    // model first advances to `now_ns`.
    void OnMessage(const vartel_msg_t& msg, int64_t now_ns, std::vector<vartel_msg_t>& out);
    // Runs motion, timers and sensors up to `now_ns`.
    void Advance(int64_t now_ns, std::vector<vartel_msg_t>& out);
    // When Advance must run next (kNever: nothing scheduled).
    int64_t NextDeadlineNs() const;

    // Read-only views for tests and logs.
    vartel_cmd_status_t Status() const;
    double StepperPositionRev(unsigned motor, int64_t now_ns) const;
    double ServoPositionDeg(unsigned motor, int64_t now_ns) const;
    bool EstopActive() const { return estop_; }
    bool Rebooting() const { return reboot_until_ns_ != kNever; }
    const Bootloader& Boot() const { return boot_; }

private:
    struct Motion {
        TrapezoidProfile profile;
        int64_t start_ns = 0;
        int64_t end_ns = 0;
        bool homing = false;
    };
    struct Stepper {
        vartel_cmd_cfg_t cfg;
        double position_rev = 0.0;
        double target_rev = 0.0;
        double axis_offset_rev = 0.0;  // motor coordinate of the power-on point
        std::optional<Motion> motion;
        int64_t next_status_ns = kNever;
        uint8_t state = kStepperIdle;
        uint8_t homing = kNotHomed;
        std::optional<double> saved_rev;  // end of the last move with `save`
        bool save_on_arrival = false;
    };
    struct Servo {
        vartel_cmd_cfg_t cfg;
        double position_deg = 0.0;
        std::optional<Motion> motion;
        int64_t next_status_ns = kNever;
        uint8_t state = kServoDetachedState;
    };
    enum class QueuedKind { kStepperMove, kServoMove, kHome, kDelay, kFixedXyz };
    struct Queued {
        QueuedKind kind;
        unsigned motor = 0;
        vartel_cmd_stepper_move_t move{};
        int64_t delay_ns = 0;
    };
    struct Periodic {
        int64_t period_ns = 0;
        int64_t next_ns = kNever;
    };

    // Command handlers; each returns the ACK result or appends its answer.
    int32_t QueueMotion(const vartel_msg_t& msg);
    int32_t WriteCfg(const vartel_cmd_cfg_t& cfg);
    void ReadCfg(const vartel_msg_t& msg, std::vector<vartel_msg_t>& out);
    int32_t WriteGpio(const vartel_cmd_gpio_write_t& w, std::vector<vartel_msg_t>& out);
    int32_t PlayTone(const vartel_cmd_tone_t& t, int64_t now_ns);
    int32_t SetAnalog(const vartel_cmd_analog_out_t& a);
    int32_t Tare(const vartel_cmd_load_cell_tare_t& t, std::vector<vartel_msg_t>& out);
    void AttachServo(const vartel_msg_t& msg, bool attach, std::vector<vartel_msg_t>& out);
    void SetEstop(bool active, int64_t now_ns, std::vector<vartel_msg_t>& out);
    void OnBootloaderCommand(const vartel_msg_t& msg, int64_t now_ns,
                             std::vector<vartel_msg_t>& out);
    void OnBootloaderData(const vartel_msg_t& msg, std::vector<vartel_msg_t>& out);

    // Motion.
    bool Dispatch(int64_t now_ns);  // true when the queue head was taken
    bool AnyMotorBusy() const;
    bool StartStepperMove(unsigned m, const vartel_cmd_stepper_move_t& move, int64_t now_ns);
    void StartHoming(unsigned m, int64_t now_ns);
    bool StartServoMove(unsigned m, const vartel_cmd_stepper_move_t& move, int64_t now_ns);
    void RunMotors(int64_t now_ns, std::vector<vartel_msg_t>& out);
    double SwitchPositionRev(const Stepper& s) const;
    bool LimitPressed(const Stepper& s) const;

    // Frames.
    vartel_msg_t Message(vartel_cmd_type_t type, uint8_t uuid = 0) const;
    void SendAck(uint8_t uuid, int32_t result, vartel_cmd_type_t cmd,
                 std::vector<vartel_msg_t>& out);
    void SendStatus(std::vector<vartel_msg_t>& out) const;
    void SendStepperStatus(unsigned m, std::vector<vartel_msg_t>& out) const;
    void SendServoStatus(unsigned m, std::vector<vartel_msg_t>& out) const;
    void SendGpio(std::vector<vartel_msg_t>& out) const;
    void SendDoors(std::vector<vartel_msg_t>& out) const;
    void SendLoadCell(std::vector<vartel_msg_t>& out);
    void SendAudioStream(double tone_hz, std::vector<vartel_msg_t>& out);
    void RunSensors(int64_t now_ns, std::vector<vartel_msg_t>& out);

    void PowerOn(int64_t now_ns);  // runtime state after power-on or reboot
    double Noise(double amplitude);
    double LoadCellRawMv();
    int64_t NextDoorChange(int64_t now_ns);

    uint8_t id_;
    NodeOptions options_;
    std::mt19937_64 rng_;
    int64_t started_ns_;
    int64_t now_ns_ = 0;  // time of the latest Advance

    bool estop_ = false;
    std::array<Stepper, kMotorsPerKind> steppers_{};
    std::array<Servo, kMotorsPerKind> servos_{};
    std::deque<Queued> queue_;
    int64_t delay_until_ns_ = kNever;  // a DELAY at the head of the queue runs until then

    uint32_t gpio_state_ = 0;
    std::array<uint16_t, kAnalogOutputs> analog_mv_{};
    vartel_cmd_rgb_led_t led_{};
    double tone_hz_ = 0.0;
    int64_t tone_end_ns_ = kNever;
    double load_tare_mv_ = 0.0;
    vartel_cmd_door_closed_t doors_{};
    int64_t next_door_ns_ = kNever;
    int64_t next_input_toggle_ns_ = kNever;
    Periodic pressure_, temp_hum_, load_cell_, audio_;
    uint32_t next_stream_id_ = 1;

    Bootloader boot_;
    int64_t reboot_until_ns_ = kNever;
};

}  // namespace vsim
