/*
 * Six axes are driven from one FIFO of commands. The queue methods check a command and append it;
 * they start nothing. Advance brings the axes to the given time and then lets Dispatch take the
 * queue head, repeating until the head has to wait or the queue is empty. NextDeadlineNs does not
 * look at the queue, so the caller must run Advance after queueing, or a command for an idle axis
 * would stay unstarted. estop_ gates moves, homing and FIXED_XYZ, and delay_until_ns_ carries a
 * running dwell from one Dispatch call to the next.
 */
#include "core/motion.h"

#include <algorithm>
#include <initializer_list>

#include "core/result_codes.h"
#include "core/sim_log.h"

namespace vsim {

Motion::Motion(const MotionOptions& options, uint8_t node_id)
    : options_(options),
      node_id_(node_id),
      steppers_{Axis(AxisKind::kStepper, 0, node_id, options.home_distance_rev),
                Axis(AxisKind::kStepper, 1, node_id, options.home_distance_rev),
                Axis(AxisKind::kStepper, 2, node_id, options.home_distance_rev)},
      servos_{Axis(AxisKind::kServo, 0, node_id, 0.0), Axis(AxisKind::kServo, 1, node_id, 0.0),
              Axis(AxisKind::kServo, 2, node_id, 0.0)} {}

void Motion::PowerOn() {
    for (Axis& s : steppers_) {
        s.PowerOn(estop_);
    }
    for (Axis& v : servos_) {
        v.PowerOn(estop_);
    }
    // The dwell deadline is reset together with the queue: one left behind would make the next
    // DELAY look as if it had already begun.
    queue_.clear();
    delay_until_ns_ = kNever;
}

int32_t Motion::Push(const Queued& q) {
    // A head that is still waiting counts too. A DELAY keeps its slot for its whole dwell, so 15
    // more commands fit behind it.
    if (queue_.size() >= kMotionQueueDepth) {
        return kQueueFull;
    }
    queue_.push_back(q);
    return kOk;
}

int32_t Motion::QueueMove(AxisKind kind, unsigned motor, const MoveRequest& move) {
    // The index is checked first because AxisOf indexes the arrays without a bounds check.
    if (motor >= kMotorsPerKind) {
        return kMotorIndex;
    }
    if (estop_) {
        return kEstopActive;
    }
    const Axis& axis = AxisOf(kind, motor);
    if (axis.State() == AxisState::kDetached) {
        return kServoDetached;
    }
    if (!axis.Accepts(move)) {
        return kBadArgument;
    }
    Queued q;
    q.kind = QueuedKind::kMove;
    q.axis = kind;
    q.motor = motor;
    q.move = move;
    return Push(q);
}

int32_t Motion::QueueHome(unsigned motor) {
    if (motor >= kMotorsPerKind) {
        return kMotorIndex;
    }
    if (estop_) {
        return kEstopActive;
    }
    // The axis field keeps its default, kStepper, and Dispatch relies on that to find the stepper
    // to home.
    Queued q;
    q.kind = QueuedKind::kHome;
    q.motor = motor;
    return Push(q);
}

int32_t Motion::QueueDelay(int64_t delay_ns) {
    Queued q;
    q.kind = QueuedKind::kDelay;
    q.delay_ns = delay_ns;
    return Push(q);
}

int32_t Motion::QueueFixedXyz() {
    if (estop_) {
        return kEstopActive;
    }
    Queued q;
    q.kind = QueuedKind::kFixedXyz;
    return Push(q);
}

int32_t Motion::CheckCfgAddress(const vartel_cmd_cfg_t& cfg) {
    if (cfg.type != STEPPER && cfg.type != SERVO) {
        return kBadArgument;
    }
    if (cfg.stepper.motor_id >= kMotorsPerKind) {  // same bits in both layouts
        return kMotorIndex;
    }
    return kOk;
}

int32_t Motion::WriteCfg(const vartel_cmd_cfg_t& cfg) {
    const int32_t result = CheckCfgAddress(cfg);
    if (result != kOk) {
        return result;
    }
    const unsigned m = cfg.stepper.motor_id;
    if (cfg.type == STEPPER) {
        steppers_[m].SetCfg(cfg);
        const vartel_stepper_cfg_t& s = cfg.stepper;
        log::info(
            "node {}: stepper {} cfg: {} microsteps, {} steps/rev, vmax {} rev/s, amax {} "
            "rev/s^2, homing {} rev/s{}",
            node_id_, m, s.microsteps, static_cast<double>(s.steps_per_revolution),
            static_cast<double>(s.motor_max_velocity),
            static_cast<double>(s.motor_max_acceleration), static_cast<double>(s.homing_velocity),
            s.flip_limit_orientation ? ", flipped limit" : "");
    } else {
        servos_[m].SetCfg(cfg);
        const vartel_servo_cfg_t& s = cfg.servo;
        log::info(
            "node {}: servo {} cfg: {}..{} deg, pwm {}..{} us, vmax {} deg/s, amax {} "
            "deg/s^2",
            node_id_, m, static_cast<double>(s.min_position), static_cast<double>(s.max_position),
            static_cast<double>(s.min_pwm_duration_us), static_cast<double>(s.max_pwm_duration_us),
            static_cast<double>(s.motor_max_velocity),
            static_cast<double>(s.motor_max_acceleration));
    }
    return kOk;
}

// Does not check the index; Node::AttachServo refuses a bad one before calling. The report is
// taken after the change, so it shows the new state.
AxisReport Motion::AttachServo(unsigned motor, bool attach, int64_t now_ns) {
    Axis& v = servos_[motor];
    if (attach) {
        v.Attach(estop_);
    } else {
        v.Detach(now_ns);
    }
    log::info("node {}: servo {} {}", node_id_, motor, attach ? "attached" : "detached");
    return v.Report();
}

void Motion::SetEstop(bool active, int64_t now_ns, std::vector<AxisReport>& reports) {
    if (active == estop_) {
        return;
    }
    estop_ = active;
    for (unsigned m = 0; m < kMotorsPerKind; ++m) {
        // Reports come out as stepper 0, servo 0, stepper 1, servo 1 and so on. When Stop returns
        // false, the axis adds no report.
        for (Axis* axis : {&steppers_[m], &servos_[m]}) {
            AxisReport report;
            if (!active) {
                axis->Release();
            } else if (axis->Stop(now_ns, report)) {
                reports.push_back(report);
            }
        }
    }
    if (active) {
        queue_.clear();
        delay_until_ns_ = kNever;
        log::warn("node {}: EMERGENCY STOP: motion stopped, queue cleared", node_id_);
    } else {
        log::info("node {}: emergency stop released", node_id_);
    }
}

void Motion::Advance(int64_t now_ns, std::vector<AxisReport>& reports) {
    // Arrivals free axes, which may let the queue start more; every turn
    // that changes something pops a queue entry, so this ends.
    do {
        // The axes run again after each command taken, at the same now_ns, so a command that
        // finishes at once can report and free its axis for the next.
        for (unsigned m = 0; m < kMotorsPerKind; ++m) {
            for (Axis* axis : {&steppers_[m], &servos_[m]}) {
                AxisReport report;
                if (axis->Advance(now_ns, options_.status_period_ns, report)) {
                    reports.push_back(report);
                }
            }
        }
    } while (Dispatch(now_ns));
}

int64_t Motion::NextDeadlineNs() const {
    // Relies on kNever being greater than any real time. A waiting head needs no entry of its own:
    // what blocks it is a busy axis or the running dwell, and both are covered by this minimum.
    int64_t next = delay_until_ns_;
    for (unsigned m = 0; m < kMotorsPerKind; ++m) {
        next = std::min({next, steppers_[m].NextDeadlineNs(), servos_[m].NextDeadlineNs()});
    }
    return next;
}

bool Motion::AnyAxisBusy() const {
    for (unsigned m = 0; m < kMotorsPerKind; ++m) {
        if (steppers_[m].Busy() || servos_[m].Busy()) {
            return true;
        }
    }
    return false;
}

bool Motion::Dispatch(int64_t now_ns) {
    if (queue_.empty()) {
        return false;
    }
    const Queued q = queue_.front();
    switch (q.kind) {
        case QueuedKind::kMove:
        case QueuedKind::kHome: {
            Axis& axis = AxisOf(q.axis, q.motor);
            // A busy axis holds back the whole queue, even commands for other axes behind this
            // one. That keeps the start order equal to the queue order.
            if (axis.Busy()) {
                return false;
            }
            if (q.kind == QueuedKind::kHome) {
                axis.StartHoming(now_ns);
            } else {
                axis.Start(q.move, now_ns);
            }
            break;
        }
        case QueuedKind::kFixedXyz:
            for (const Axis& s : steppers_) {
                if (s.Busy()) {
                    return false;
                }
            }
            log::info("node {}: fixed xyz: parking steppers at {}, {}, {} rev", node_id_,
                      options_.park_rev[0], options_.park_rev[1], options_.park_rev[2]);
            for (unsigned m = 0; m < kMotorsPerKind; ++m) {
                MoveRequest park;
                park.position_u = static_cast<float>(options_.park_rev[m]);
                steppers_[m].Start(park, now_ns);
            }
            break;
        case QueuedKind::kDelay:
            // kNever here means the dwell has not begun. With all axes idle at 1000 ms, a DELAY of
            // 250 ms sets the deadline to 1250 ms; a call at 1100 ms returns false, and one at
            // 1250 ms resets the deadline and takes the head. A delay of 0 passes in a single
            // call.
            if (delay_until_ns_ == kNever) {
                if (AnyAxisBusy()) {
                    return false;
                }
                delay_until_ns_ = now_ns + q.delay_ns;
                log::info("node {}: dwell {} ms", node_id_, q.delay_ns / kNsPerMs);
            }
            if (now_ns < delay_until_ns_) {
                return false;
            }
            delay_until_ns_ = kNever;
            break;
    }
    queue_.pop_front();
    return true;
}

}  // namespace vsim
