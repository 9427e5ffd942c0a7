/*
 * Simulates one motor axis, stepper or servo, as a state machine driven by the caller's clock.
 * Starting a move or a homing run stores a planned trapezoid profile with its start and end times;
 * Advance then turns elapsed time into position, periodic status reports and a final arrival
 * report. While a motion is stored, position_u_ is only as fresh as the last refresh, so Stop and
 * Advance bring it up to date before they build a report. The axis kind picks the configuration
 * part that is read and a traits table for the rest. Positions are in revolutions for steppers and
 * degrees for servos.
 */
#include "core/axis.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "core/sim_log.h"
#include "protocol/vartel_commands.h"

namespace vsim {
namespace {

// Absorbs floating-point rounding, so that an axis resting at the computed switch position still
// counts as pressing it.
constexpr double kLimitEpsilonU = 1e-9;
// Used by StartHoming when the configuration holds no usable value, so that homing gets a finite
// duration.
constexpr double kFallbackHomingVelocityRps = 1.0;
constexpr double kFallbackHomingAccelRps2 = 10.0;

// What tells the two kinds apart, beyond the layout of their configuration.
struct AxisTraits {
    const char* name;  // in logs
    const char* unit;  // in logs
    int decimals;      // logged positions
    // By AxisState. A stepper is never detached and a servo never homes;
    // those entries only fill the table.
    std::array<uint8_t, 5> wire_status;
    bool homes;  // limit switch, homing, microstep rounding, saved position
};

// wire_status is indexed by the numeric value of AxisState without a bounds check, so its order
// must follow the enum, and a new state needs an entry in both tables.
constexpr AxisTraits kStepperTraits{
    "stepper",
    "rev",
    4,
    {kStepperIdle, kStepperIdle, kStepperMoving, kStepperHoming, kStepperStopped},
    true};
constexpr AxisTraits kServoTraits{
    "servo",
    "deg",
    2,
    {kServoDetachedState, kServoHolding, kServoMoving, kServoMoving, kServoStopped},
    false};

const AxisTraits& TraitsOf(AxisKind kind) {
    return kind == AxisKind::kStepper ? kStepperTraits : kServoTraits;
}

// Power-on configuration (what CFG_READ reports before the first CFG_WRITE).
vartel_cmd_cfg_t DefaultCfg(AxisKind kind, unsigned motor) {
    const auto m = static_cast<uint8_t>(motor);
    if (kind == AxisKind::kStepper) {
        return MakeStepperCfg(m, 16, 200.0f, 10.0f, 40.0f, 2.0f, false);
    }
    return MakeServoCfg(m, 0.0f, 180.0f, 1000.0f, 2000.0f, 180.0f, 720.0f);
}

// Maps NaN, infinity, zero and negative values to 0.0, so callers need only test for > 0.
double Usable(float value) {
    return std::isfinite(value) && value > 0.0f ? static_cast<double>(value) : 0.0;
}

// Rounds to the nearest microstep: 200 steps with 16 microsteps give 3200 per revolution, so
// 0.1001 rev becomes 320 / 3200 = 0.1. Without a usable step count the position passes unrounded,
// which avoids dividing by zero.
float Quantize(double position_rev, const vartel_stepper_cfg_t& cfg) {
    const double per_rev = Usable(cfg.steps_per_revolution) * static_cast<double>(cfg.microsteps);
    if (per_rev > 0.0) {
        position_rev = std::round(position_rev * per_rev) / per_rev;
    }
    return static_cast<float>(position_rev);
}

}  // namespace

// The smaller of two usable limits, or the one that is usable: 15 against 10 gives 10, and 0
// against 10 also gives 10. A result of 0 means that neither is usable.
double EffectiveLimit(float requested, float configured) {
    const double r = Usable(requested);
    const double c = Usable(configured);
    if (r > 0.0 && c > 0.0) {
        return std::min(r, c);
    }
    return std::max(r, c);
}

// A planned move may last longer than int64 nanoseconds reach (a far target
// at a crawl: 9.2e9 rev at 1 rev/s is ~292 years); such a motion simply
// never ends.
int64_t DeadlineAfterNs(int64_t now_ns, double duration_s) {
    const double ns = duration_s * kNsPerS;
    // Written as a negated comparison so that NaN also lands here and the motion ends at once.
    if (!(ns > 0.0)) {
        return now_ns;
    }
    // 2^63 is exact as a double, while the largest int64 is not; llround needs a value below it.
    constexpr double kTwoTo63 = 9223372036854775808.0;
    if (!(ns < kTwoTo63)) {
        return kNever;
    }
    int64_t deadline_ns = 0;
    if (__builtin_add_overflow(now_ns, static_cast<int64_t>(std::llround(ns)), &deadline_ns)) {
        return kNever;
    }
    return deadline_ns;
}

Axis::Axis(AxisKind kind, unsigned motor, uint8_t node_id, double switch_distance_u)
    : kind_(kind),
      motor_(motor),
      node_id_(node_id),
      switch_distance_u_(switch_distance_u),
      cfg_(DefaultCfg(kind, motor)) {}

void Axis::PowerOn(bool estop) {
    motion_.reset();
    next_status_ns_ = kNever;
    save_on_arrival_ = false;
    if (TraitsOf(kind_).homes) {
        // The saved position and cfg_ outlive a power cycle. An axis with a saved position comes
        // up as homed.
        position_u_ = saved_u_.value_or(0.0);
        target_u_ = position_u_;
        axis_offset_u_ = position_u_;
        state_ = estop ? AxisState::kStopped : AxisState::kIdle;
        homing_ = saved_u_ ? kHomed : kNotHomed;
    } else {
        const double lo = cfg_.servo.min_position;
        const double hi = cfg_.servo.max_position;
        // The servo starts in the middle of its range, 90 degrees for 0 to 180, or at 0 when the
        // range is empty or reversed.
        position_u_ = hi > lo ? 0.5 * (lo + hi) : 0.0;
        state_ = AxisState::kDetached;
    }
}

float Axis::ConfiguredVelocity() const {
    return kind_ == AxisKind::kStepper ? cfg_.stepper.motor_max_velocity
                                       : cfg_.servo.motor_max_velocity;
}

float Axis::ConfiguredAcceleration() const {
    return kind_ == AxisKind::kStepper ? cfg_.stepper.motor_max_acceleration
                                       : cfg_.servo.motor_max_acceleration;
}

// The only test that the requested position is finite; Start checks the limits again, against the
// configuration in force by then, but not the position.
bool Axis::Accepts(const MoveRequest& move) const {
    return std::isfinite(move.position_u) &&
           EffectiveLimit(move.max_velocity_ups, ConfiguredVelocity()) > 0.0 &&
           EffectiveLimit(move.max_acceleration_ups2, ConfiguredAcceleration()) > 0.0;
}

// The profile begins at position_u_. Setting the next status time to now makes the following
// Advance report without waiting a full period.
void Axis::Plan(double target_u, double v, double a, int64_t now_ns, bool homing) {
    Motion motion;
    motion.profile = TrapezoidProfile::Plan(position_u_, target_u, v, a);
    motion.start_ns = now_ns;
    motion.end_ns = DeadlineAfterNs(now_ns, motion.profile.DurationS());
    motion.homing = homing;
    motion_ = motion;
    target_u_ = target_u;
    next_status_ns_ = now_ns;
}

bool Axis::Start(const MoveRequest& move, int64_t now_ns) {
    const AxisTraits& t = TraitsOf(kind_);
    if (state_ == AxisState::kDetached) {
        log::info("node {}: {} {} move dropped: detached meanwhile", node_id_, t.name, motor_);
        return false;
    }
    const double v = EffectiveLimit(move.max_velocity_ups, ConfiguredVelocity());
    const double a = EffectiveLimit(move.max_acceleration_ups2, ConfiguredAcceleration());
    if (v <= 0.0 || a <= 0.0) {
        log::warn("node {}: {} {} move dropped: no usable limits", node_id_, t.name, motor_);
        return false;
    }
    double target = move.relative ? position_u_ + static_cast<double>(move.position_u)
                                  : static_cast<double>(move.position_u);
    if (kind_ == AxisKind::kServo) {
        const double lo = cfg_.servo.min_position;
        const double hi = cfg_.servo.max_position;
        // std::clamp requires lo <= hi, so an unusable range leaves the target as it is. With 0 to
        // 180, a relative move of +30 from 170 is cut from 200 to 180.
        if (hi > lo) {
            target = std::clamp(target, lo, hi);
        }
    }
    Plan(target, v, a, now_ns, false);
    state_ = AxisState::kMoving;
    // Overwritten by every accepted move, so a save requested by an earlier, unfinished move is
    // dropped.
    save_on_arrival_ = t.homes && move.save;
    log::info("node {}: {} {} move {:.{}f} -> {:.{}f} {} (vmax {:.3f}, amax {:.3f}, {:.3f} s)",
              node_id_, t.name, motor_, position_u_, t.decimals, target, t.decimals, t.unit, v, a,
              motion_->profile.DurationS());
    return true;
}

// For steppers only, since it reads cfg_.stepper unconditionally. The homing speed is capped by
// the motor's maximum when that is usable.
void Axis::StartHoming(int64_t now_ns) {
    const vartel_stepper_cfg_t& cfg = cfg_.stepper;
    double v = Usable(cfg.homing_velocity);
    if (v <= 0.0) {
        v = kFallbackHomingVelocityRps;
    }
    const double vmax = Usable(cfg.motor_max_velocity);
    if (vmax > 0.0) {
        v = std::min(v, vmax);
    }
    double a = Usable(cfg.motor_max_acceleration);
    if (a <= 0.0) {
        a = kFallbackHomingAccelRps2;
    }
    Plan(SwitchPositionU(), v, a, now_ns, true);
    state_ = AxisState::kHoming;
    homing_ = kHoming;
    save_on_arrival_ = false;
    log::info("node {}: stepper {} homing at {:.3f} rev/s ({:.3f} s to the switch)", node_id_,
              motor_, v, motion_->profile.DurationS());
}

// Returns false and leaves state and report untouched when nothing is moving.
bool Axis::Stop(int64_t now_ns, AxisReport& report) {
    if (!motion_) {
        return false;
    }
    // Must come before motion_.reset(), because PositionU needs the stored profile. An interrupted
    // homing run then loses its homed status, even if the axis was homed before.
    position_u_ = PositionU(now_ns);
    target_u_ = position_u_;
    if (motion_->homing) {
        homing_ = kNotHomed;
    }
    motion_.reset();
    next_status_ns_ = kNever;
    state_ = AxisState::kStopped;
    report = Report();
    return true;
}

void Axis::Release() {
    if (state_ == AxisState::kStopped) {
        state_ = AxisState::kIdle;
    }
}

void Axis::Attach(bool estop) {
    if (state_ == AxisState::kDetached) {
        state_ = estop ? AxisState::kStopped : AxisState::kIdle;
    }
}

void Axis::Detach(int64_t now_ns) {
    if (motion_) {
        position_u_ = PositionU(now_ns);
        motion_.reset();
        next_status_ns_ = kNever;
    }
    state_ = AxisState::kDetached;
}

bool Axis::Advance(int64_t now_ns, int64_t status_period_ns, AxisReport& report) {
    if (!motion_) {
        return false;
    }
    const AxisTraits& t = TraitsOf(kind_);
    if (now_ns >= motion_->end_ns) {
        // Copied out because the reset below destroys the motion.
        const bool homing = motion_->homing;
        // Taken from the profile's target, so a late call does not affect the final position.
        position_u_ = motion_->profile.TargetU();
        motion_.reset();
        next_status_ns_ = kNever;
        state_ = AxisState::kIdle;
        if (homing) {
            // The switch defines the zero of the axis.
            axis_offset_u_ -= SwitchPositionU();
            position_u_ = 0.0;
            target_u_ = 0.0;
            homing_ = kHomed;
            log::info("node {}: {} {} homed", node_id_, t.name, motor_);
        } else {
            log::info("node {}: {} {} arrived at {:.{}f} {}", node_id_, t.name, motor_, position_u_,
                      t.decimals, t.unit);
        }
        // Runs after the position is final, so PowerOn later restores the arrival point.
        if (save_on_arrival_) {
            saved_u_ = position_u_;
            save_on_arrival_ = false;
        }
        report = Report();
        return true;
    }
    if (now_ns < next_status_ns_) {
        return false;
    }
    position_u_ = PositionU(now_ns);
    report = Report();
    // Steps from the previous due time, not from now, so late calls do not make the schedule
    // drift. A period of zero or less leaves just this report and the one on arrival.
    next_status_ns_ = status_period_ns > 0 ? next_status_ns_ + status_period_ns : kNever;
    // Skips missed reports instead of sending them in a burst: due at 100 with period 50 and
    // called at 180, the next would be 150, so it becomes 230.
    if (next_status_ns_ <= now_ns) {
        next_status_ns_ = now_ns + status_period_ns;
    }
    return true;
}

// The earlier of arrival and next status; the caller needs to call Advance by then.
int64_t Axis::NextDeadlineNs() const {
    return motion_ ? std::min(motion_->end_ns, next_status_ns_) : kNever;
}

uint8_t Axis::WireStatus() const {
    return TraitsOf(kind_).wire_status[static_cast<std::size_t>(state_)];
}

double Axis::PositionU(int64_t now_ns) const {
    if (!motion_) {
        return position_u_;
    }
    return motion_->profile.PositionAtU(static_cast<double>(now_ns - motion_->start_ns) / kNsPerS);
}

// Homing subtracts this value from the offset, which moves the switch to 0: with offset 0 and
// distance 2 the switch is at -2, the offset becomes 2, and the switch then reads 2 - 2 = 0.
double Axis::SwitchPositionU() const {
    return axis_offset_u_ +
           (cfg_.stepper.flip_limit_orientation ? switch_distance_u_ : -switch_distance_u_);
}

bool Axis::LimitPressed() const {
    if (!TraitsOf(kind_).homes) {
        return false;
    }
    // Everything at or beyond the switch counts as pressed, on the side that the flip flag
    // selects.
    const double sw = SwitchPositionU();
    return cfg_.stepper.flip_limit_orientation ? position_u_ >= sw - kLimitEpsilonU
                                               : position_u_ <= sw + kLimitEpsilonU;
}

// Uses position_u_ as stored, so callers refresh it first. Only the reported stepper position is
// rounded to microsteps; the stored one keeps full precision.
AxisReport Axis::Report() const {
    AxisReport r;
    r.kind = kind_;
    r.motor = motor_;
    r.status = WireStatus();
    r.homing = homing_;
    r.limit_switch = LimitPressed();
    r.position_u = TraitsOf(kind_).homes ? Quantize(position_u_, cfg_.stepper)
                                         : static_cast<float>(position_u_);
    r.target_u = static_cast<float>(target_u_);
    return r;
}

}  // namespace vsim
