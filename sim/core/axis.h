// One motor axis of a simulated node: a stepper or a servo. Both run the
// same trapezoidal moves (core/motion_profile.h) with the same status
// timing; what differs between the kinds is data in the axis's traits:
//   stepper  units rev; a limit switch at a power-on distance, homing onto
//            it, positions reported rounded to a microstep, a saved arrival
//            position that survives a reboot
//   servo    units deg; attach/detach (starts detached), targets clamped to
//            the configured range
//
// The configuration record (vartel_cmd_cfg_t in the kind's layout) is kept
// byte for byte as written; limits, range and microsteps are read from it
// when a move starts.
//
// Time: `now_ns` on the caller's clock (core/sim_time.h), never decreasing.
// An axis sends nothing: it returns AxisReport values the node turns into
// status frames. Not thread-safe; owned by its node's Motion.
#pragma once

#include <cstdint>
#include <optional>

#include "core/motion_profile.h"
#include "core/sim_time.h"
#include "protocol/field_facts.h"
#include "protocol/payloads.h"

namespace vsim {

constexpr unsigned kMotorsPerKind = 3;  // steppers 0-2, servos 0-2

// The status codes, named in protocol/field_facts.h (the names tools show).
#define VSIM_STATE_ENUMERATOR(enumerator, value, name) enumerator = value,
// Stepper status codes (STEPPER_STATUS.status, STATUS.stepper_statusN).
enum StepperState : uint8_t { VARTEL_STEPPER_STATES(VSIM_STATE_ENUMERATOR) };
// STEPPER_STATUS.homing_status.
enum HomingState : uint8_t { VARTEL_HOMING_STATES(VSIM_STATE_ENUMERATOR) };
// Servo status codes (SERVO_STATUS.status, STATUS.servo_statusN).
enum ServoState : uint8_t { VARTEL_SERVO_STATES(VSIM_STATE_ENUMERATOR) };
#undef VSIM_STATE_ENUMERATOR

enum class AxisKind : uint8_t { kStepper, kServo };

// What an axis is doing, named alike for both kinds; WireStatus() maps it to
// the kind's status code (kIdle is a servo's "holding").
enum class AxisState : uint8_t { kDetached, kIdle, kMoving, kHoming, kStopped };

// A point-to-point move as commanded, in the axis's units (u = rev or deg).
struct MoveRequest {
    float position_u = 0.0f;             // target; with `relative` an offset
    float max_velocity_ups = 0.0f;       // <= 0 or not finite: motor's limit only
    float max_acceleration_ups2 = 0.0f;  // likewise
    bool relative = false;               // from the position when the move starts
    bool save = false;                   // steppers: the arrival survives a reboot
};

// The axis at one moment, as its status frame carries it.
struct AxisReport {
    AxisKind kind = AxisKind::kStepper;
    unsigned motor = 0;
    uint8_t status = 0;          // StepperState or ServoState
    uint8_t homing = kNotHomed;  // steppers
    bool limit_switch = false;   // steppers
    float position_u = 0.0f;     // steppers: rounded to a microstep
    float target_u = 0.0f;       // steppers: the last target set
};

// The tighter of a move's and a motor's limit; either may be unset (<= 0 or
// not finite). 0 when neither is usable.
double EffectiveLimit(float requested, float configured);

// The time `duration_s` seconds after `now_ns`, saturated to kNever when it
// lies beyond int64 nanoseconds; a negative or NaN duration counts as 0.
int64_t DeadlineAfterNs(int64_t now_ns, double duration_s);

class Axis {
public:
    // `node_id` only names the node in logs. `switch_distance_u`: how far
    // below (above, with flip_limit_orientation) the power-on point the
    // limit switch sits; steppers only. The axis starts with the kind's
    // power-on configuration; call PowerOn before use.
    Axis(AxisKind kind, unsigned motor, uint8_t node_id, double switch_distance_u);

    AxisKind Kind() const { return kind_; }
    const vartel_cmd_cfg_t& Cfg() const { return cfg_; }
    // Stored as is, in the kind's layout; used by moves started later.
    void SetCfg(const vartel_cmd_cfg_t& cfg) { cfg_ = cfg; }

    // Runtime state after power-on or reboot: steppers come up idle (stopped
    // under an emergency stop) where the last saved move ended, homed there,
    // or not homed at 0; servos come up detached mid-range.
    void PowerOn(bool estop);

    // True when `move` has a finite position and usable limits with this
    // configuration: what a queued move is checked against.
    bool Accepts(const MoveRequest& move) const;
    // Starts a move from the current position; false (and nothing changes)
    // when the axis is detached or has no usable limits.
    bool Start(const MoveRequest& move, int64_t now_ns);
    // Steppers: runs to the limit switch at the homing velocity.
    void StartHoming(int64_t now_ns);
    // Emergency stop: freezes a running motion where it is at `now_ns`; a
    // homing run is lost. True (with `report`) when a motion was stopped.
    bool Stop(int64_t now_ns, AxisReport& report);
    // Emergency stop released: a stopped axis becomes idle (holding).
    void Release();
    // Servos: attach holds (stopped under an emergency stop); detach ends a
    // motion where it is at `now_ns`.
    void Attach(bool estop);
    void Detach(int64_t now_ns);

    // Runs the motion up to `now_ns`: on arrival, or when a periodic status
    // (every `status_period_ns`, 0 = none) is due, fills `report` and
    // returns true.
    bool Advance(int64_t now_ns, int64_t status_period_ns, AxisReport& report);
    // Arrival or next status; kNever when not moving.
    int64_t NextDeadlineNs() const;

    bool Busy() const { return motion_.has_value(); }
    AxisState State() const { return state_; }
    uint8_t WireStatus() const;
    uint8_t Homing() const { return homing_; }
    double PositionU(int64_t now_ns) const;  // on the profile while moving
    double TargetU() const { return target_u_; }
    bool LimitPressed() const;  // steppers; false for servos
    AxisReport Report() const;

private:
    struct Motion {
        TrapezoidProfile profile;
        int64_t start_ns = 0;
        int64_t end_ns = 0;
        bool homing = false;
    };

    float ConfiguredVelocity() const;
    float ConfiguredAcceleration() const;
    double SwitchPositionU() const;
    void Plan(double target_u, double v, double a, int64_t now_ns, bool homing);

    AxisKind kind_;
    unsigned motor_;
    uint8_t node_id_;
    double switch_distance_u_;
    vartel_cmd_cfg_t cfg_;
    double position_u_ = 0.0;
    double target_u_ = 0.0;
    double axis_offset_u_ = 0.0;  // motor coordinate of the power-on point
    std::optional<Motion> motion_;
    int64_t next_status_ns_ = kNever;
    AxisState state_ = AxisState::kIdle;
    uint8_t homing_ = kNotHomed;
    std::optional<double> saved_u_;  // end of the last move with `save`
    bool save_on_arrival_ = false;
};

}  // namespace vsim
