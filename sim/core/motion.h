// The motion side of a simulated node: three steppers and three servos
// (core/axis.h), the FIFO of motion commands and the emergency stop.
//
// Queue rules: commands run in the order queued, at most kMotionQueueDepth
// waiting (the head leaves the queue when it starts).
//   move / home  starts when its axis is free and everything before it has
//                started
//   DELAY        at the head: waits until no axis moves, then holds the
//                queue for its time
//   FIXED_XYZ    at the head: waits until no stepper moves, then moves
//                steppers 0-2 to the park targets with their configured
//                limits
// Emergency stop: freezes every axis where it is and clears the queue;
// while it is active, moves, homing and FIXED_XYZ are refused (a DELAY is
// still queued). Release turns stopped axes idle (servos: holding).
//
// No frames: status changes come out as AxisReport values, in the order the
// node must send them. Time and threads as in core/axis.h; owned by a Node.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "core/axis.h"

namespace vsim {

constexpr std::size_t kMotionQueueDepth = 16;

struct MotionOptions {
    int64_t status_period_ns = 50 * kNsPerMs;  // axis status while moving; 0 = none
    std::array<double, kMotorsPerKind> park_rev{0.0, 0.0, 0.0};  // FIXED_XYZ targets
    double home_distance_rev = 0.5;  // power-on distance to each stepper's limit switch
};

class Motion {
public:
    // `node_id` only names the node in logs. Axes start with their power-on
    // configuration; call PowerOn before use.
    Motion(const MotionOptions& options, uint8_t node_id);

    // Runtime state after power-on or reboot: axes powered on, queue empty.
    // Configuration, saved positions and the emergency stop stay as they are.
    void PowerOn();

    // Queue a command; each returns a ResultCode (core/result_codes.h):
    // kMotorIndex, kEstopActive, kServoDetached, kBadArgument, kQueueFull or
    // kOk, checked in that order.
    int32_t QueueMove(AxisKind kind, unsigned motor, const MoveRequest& move);
    int32_t QueueHome(unsigned motor);
    int32_t QueueDelay(int64_t delay_ns);
    int32_t QueueFixedXyz();
    std::size_t QueuedCount() const { return queue_.size(); }

    // Configuration record for a motor: kBadArgument for a type other than
    // STEPPER/SERVO, kMotorIndex for an index >= kMotorsPerKind.
    static int32_t CheckCfgAddress(const vartel_cmd_cfg_t& cfg);
    // Stores `cfg` (checked as above) for later moves of its motor.
    int32_t WriteCfg(const vartel_cmd_cfg_t& cfg);

    // Servos: attach/detach at `now_ns`; `motor` < kMotorsPerKind.
    AxisReport AttachServo(unsigned motor, bool attach, int64_t now_ns);

    // Emergency stop on or off at `now_ns`; appends a report per axis it
    // stopped. Setting the state it already has changes nothing.
    void SetEstop(bool active, int64_t now_ns, std::vector<AxisReport>& reports);
    bool EstopActive() const { return estop_; }

    // Runs axes and queue up to `now_ns`; appends a report per arrival or
    // periodic status.
    void Advance(int64_t now_ns, std::vector<AxisReport>& reports);
    // When Advance must run next (kNever: nothing scheduled).
    int64_t NextDeadlineNs() const;

    // `motor` < kMotorsPerKind.
    const Axis& Stepper(unsigned motor) const { return steppers_[motor]; }
    const Axis& Servo(unsigned motor) const { return servos_[motor]; }

private:
    enum class QueuedKind { kMove, kHome, kDelay, kFixedXyz };
    struct Queued {
        QueuedKind kind = QueuedKind::kDelay;
        AxisKind axis = AxisKind::kStepper;
        unsigned motor = 0;
        MoveRequest move{};
        int64_t delay_ns = 0;
    };

    Axis& AxisOf(AxisKind kind, unsigned motor) {
        return kind == AxisKind::kStepper ? steppers_[motor] : servos_[motor];
    }
    int32_t Push(const Queued& q);
    bool Dispatch(int64_t now_ns);  // true when the queue head was taken
    bool AnyAxisBusy() const;

    MotionOptions options_;
    uint8_t node_id_;
    bool estop_ = false;
    std::array<Axis, kMotorsPerKind> steppers_;
    std::array<Axis, kMotorsPerKind> servos_;
    std::deque<Queued> queue_;
    int64_t delay_until_ns_ = kNever;  // a DELAY at the head of the queue runs until then
};

}  // namespace vsim
