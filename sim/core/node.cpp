#include "core/node.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/result_codes.h"
#include "protocol/command_table.h"
#include "protocol/vartel_commands.h"

namespace vsim {
namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr double kNsPerS = 1e9;
constexpr double kLimitEpsilonRev = 1e-9;
constexpr uint16_t kMaxAnalogMv = 5000;
constexpr double kAudioBandHz = 8000.0;

// Power-on configuration of every motor (what CFG_READ reports before the
// first CFG_WRITE).
struct StepperDefaults {
    uint16_t microsteps = 16;
    float steps_per_revolution = 200.0f;
    float max_velocity_rps = 10.0f;
    float max_acceleration_rps2 = 40.0f;
    float homing_velocity_rps = 2.0f;
};
struct ServoDefaults {
    float min_position_deg = 0.0f;
    float max_position_deg = 180.0f;
    float min_pwm_us = 1000.0f;
    float max_pwm_us = 2000.0f;
    float max_velocity_dps = 180.0f;
    float max_acceleration_dps2 = 720.0f;
};
constexpr double kFallbackHomingVelocityRps = 1.0;
constexpr double kFallbackHomingAccelRps2 = 10.0;

// The time `duration_s` seconds after `now_ns`, saturated to kNever: a
// planned move may last longer than int64 nanoseconds reach (a far target at
// a crawl: 9.2e9 rev at 1 rev/s is ~292 years), and such a motion simply
// never ends. A negative or NaN duration counts as 0.
int64_t DeadlineAfterNs(int64_t now_ns, double duration_s) {
    const double ns = duration_s * kNsPerS;
    if (!(ns > 0.0)) {
        return now_ns;
    }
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

double Usable(float value) {
    return std::isfinite(value) && value > 0.0f ? static_cast<double>(value) : 0.0;
}

// The tighter of the move's and the motor's limit; either may be unset
// (<= 0 or not finite). 0 when neither is usable.
double EffectiveLimit(float requested, float configured) {
    const double r = Usable(requested);
    const double c = Usable(configured);
    if (r > 0.0 && c > 0.0) {
        return std::min(r, c);
    }
    return std::max(r, c);
}

float Quantize(double position_rev, const vartel_stepper_cfg_t& cfg) {
    const double per_rev = Usable(cfg.steps_per_revolution) * static_cast<double>(cfg.microsteps);
    if (per_rev > 0.0) {
        position_rev = std::round(position_rev * per_rev) / per_rev;
    }
    return static_cast<float>(position_rev);
}

const char* TypeName(vartel_cmd_type_t type) {
    const char* name = VartelCommandName(type);
    return name != nullptr ? name : "command";
}

}  // namespace

Node::Node(uint8_t id, const NodeOptions& options, uint64_t seed, int64_t now_ns)
    : id_(id),
      options_(options),
      rng_(seed * 1000003u + id),
      started_ns_(now_ns),
      boot_(options.firmware) {
    const StepperDefaults sd;
    const ServoDefaults vd;
    for (unsigned m = 0; m < kMotorsPerKind; ++m) {
        steppers_[m].cfg = MakeStepperCfg(static_cast<uint8_t>(m), sd.microsteps,
                                          sd.steps_per_revolution, sd.max_velocity_rps,
                                          sd.max_acceleration_rps2, sd.homing_velocity_rps, false);
        servos_[m].cfg = MakeServoCfg(static_cast<uint8_t>(m), vd.min_position_deg,
                                      vd.max_position_deg, vd.min_pwm_us, vd.max_pwm_us,
                                      vd.max_velocity_dps, vd.max_acceleration_dps2);
    }
    doors_.door1 = 1;
    doors_.door2 = 1;
    doors_.door3 = 1;
    if (options_.nack_block >= 0) {
        boot_.InjectNackOnce(static_cast<uint16_t>(options_.nack_block));
    }
    next_door_ns_ = NextDoorChange(now_ns);
    PowerOn(now_ns);
}

void Node::PowerOn(int64_t now_ns) {
    now_ns_ = now_ns;
    for (Stepper& s : steppers_) {
        s.position_rev = s.saved_rev.value_or(0.0);
        s.target_rev = s.position_rev;
        s.axis_offset_rev = s.position_rev;
        s.motion.reset();
        s.next_status_ns = kNever;
        s.state = estop_ ? kStepperStopped : kStepperIdle;
        s.homing = s.saved_rev ? kHomed : kNotHomed;
        s.save_on_arrival = false;
    }
    for (Servo& v : servos_) {
        const double lo = v.cfg.servo.min_position;
        const double hi = v.cfg.servo.max_position;
        v.position_deg = hi > lo ? 0.5 * (lo + hi) : 0.0;
        v.motion.reset();
        v.next_status_ns = kNever;
        v.state = kServoDetachedState;
    }
    queue_.clear();
    delay_until_ns_ = kNever;
    gpio_state_ = 0;
    analog_mv_.fill(0);
    led_ = vartel_cmd_rgb_led_t{};
    tone_hz_ = 0.0;
    tone_end_ns_ = kNever;
    load_tare_mv_ = 0.0;
    auto arm = [now_ns](Periodic& p, int64_t period_ns) {
        p.period_ns = period_ns;
        p.next_ns = period_ns > 0 ? now_ns + period_ns : kNever;
    };
    arm(pressure_, options_.pressure_period_ns);
    arm(temp_hum_, options_.temp_hum_period_ns);
    arm(load_cell_, options_.load_cell_period_ns);
    arm(audio_, options_.audio_period_ns);
    next_input_toggle_ns_ =
        options_.input_toggle_period_ns > 0 ? now_ns + options_.input_toggle_period_ns : kNever;
}

// ---------------------------------------------------------------------------
// Frames in.

void Node::OnMessage(const vartel_msg_t& msg, int64_t now_ns, std::vector<vartel_msg_t>& out) {
    Advance(now_ns, out);
    if (Rebooting()) {
        spdlog::debug("node {}: rebooting, ignored command type {}", id_, +msg.type);
        return;
    }
    std::vector<vartel_msg_t> after;  // frames that follow the ACK
    switch (msg.type) {
        case HEARTBEAT:
            SendStatus(out);
            break;
        case ESTOP:
            SetEstop(msg.estop.active != 0, now_ns, out);
            break;
        case STEPPER_MOVE:
        case SERVO_MOVE:
        case STEPPER_HOME:
        case DELAY:
        case FIXED_XYZ:
            SendAck(msg.uuid, QueueMotion(msg), msg.type, out);
            break;
        case CFG_WRITE:
            SendAck(msg.uuid, WriteCfg(msg.cfg_write), msg.type, out);
            break;
        case CFG_READ:
            ReadCfg(msg, out);
            break;
        case SERVO_ATTACH:
        case SERVO_DETACH:
            AttachServo(msg, msg.type == SERVO_ATTACH, out);
            break;
        case GPIO_WRITE:
            SendAck(msg.uuid, WriteGpio(msg.gpio_write, after), msg.type, out);
            break;
        case TONE:
            SendAck(msg.uuid, PlayTone(msg.tone, now_ns), msg.type, out);
            break;
        case ANALOG_OUT:
            SendAck(msg.uuid, SetAnalog(msg.analog_out), msg.type, out);
            break;
        case RGB_LED:
            led_ = msg.rgb_led;
            spdlog::info("node {}: RGB LED #{:02X}{:02X}{:02X}", id_, led_.red, led_.green,
                         led_.blue);
            SendAck(msg.uuid, kOk, msg.type, out);
            break;
        case LOAD_CELL_TARE:
            SendAck(msg.uuid, Tare(msg.load_cell_tare, after), msg.type, out);
            break;
        case BOOTLOADER_COMMAND:
            OnBootloaderCommand(msg, now_ns, out);
            break;
        case BOOTLOADER_DATA:
            OnBootloaderData(msg, out);
            break;
        default:
            spdlog::debug("node {}: ignored command type {}", id_, +msg.type);
            break;
    }
    out.insert(out.end(), after.begin(), after.end());
    Advance(now_ns, out);  // start what the command queued
}

int32_t Node::QueueMotion(const vartel_msg_t& msg) {
    Queued q{};
    switch (msg.type) {
        case STEPPER_MOVE:
        case SERVO_MOVE: {
            const vartel_cmd_stepper_move_t& move = msg.stepper_move;
            q.kind = msg.type == STEPPER_MOVE ? QueuedKind::kStepperMove : QueuedKind::kServoMove;
            q.motor = move.motor_id;
            q.move = move;
            if (q.motor >= kMotorsPerKind) {
                return kMotorIndex;
            }
            if (estop_) {
                return kEstopActive;
            }
            const vartel_cmd_cfg_t& cfg =
                q.kind == QueuedKind::kStepperMove ? steppers_[q.motor].cfg : servos_[q.motor].cfg;
            const float cfg_v = q.kind == QueuedKind::kStepperMove ? cfg.stepper.motor_max_velocity
                                                                   : cfg.servo.motor_max_velocity;
            const float cfg_a = q.kind == QueuedKind::kStepperMove
                                    ? cfg.stepper.motor_max_acceleration
                                    : cfg.servo.motor_max_acceleration;
            if (q.kind == QueuedKind::kServoMove && servos_[q.motor].state == kServoDetachedState) {
                return kServoDetached;
            }
            if (!std::isfinite(move.position) || EffectiveLimit(move.max_velocity, cfg_v) <= 0.0 ||
                EffectiveLimit(move.max_acceleration, cfg_a) <= 0.0) {
                return kBadArgument;
            }
            break;
        }
        case STEPPER_HOME:
            q.kind = QueuedKind::kHome;
            q.motor = msg.stepper_home.motor_id;
            if (q.motor >= kMotorsPerKind) {
                return kMotorIndex;
            }
            if (estop_) {
                return kEstopActive;
            }
            break;
        case FIXED_XYZ:
            q.kind = QueuedKind::kFixedXyz;
            if (estop_) {
                return kEstopActive;
            }
            break;
        default:  // DELAY
            q.kind = QueuedKind::kDelay;
            q.delay_ns = static_cast<int64_t>(msg.delay.delay) * kNsPerMs;
            break;
    }
    if (queue_.size() >= kMotionQueueDepth) {
        return kQueueFull;
    }
    queue_.push_back(q);
    return kOk;
}

int32_t Node::WriteCfg(const vartel_cmd_cfg_t& cfg) {
    if (cfg.type != STEPPER && cfg.type != SERVO) {
        return kBadArgument;
    }
    const unsigned m = cfg.stepper.motor_id;  // same bits in both layouts
    if (m >= kMotorsPerKind) {
        return kMotorIndex;
    }
    if (cfg.type == STEPPER) {
        steppers_[m].cfg = cfg;
        const vartel_stepper_cfg_t& s = cfg.stepper;
        spdlog::info(
            "node {}: stepper {} cfg: {} microsteps, {} steps/rev, vmax {} rev/s, amax {} "
            "rev/s^2, homing {} rev/s{}",
            id_, m, s.microsteps, static_cast<double>(s.steps_per_revolution),
            static_cast<double>(s.motor_max_velocity),
            static_cast<double>(s.motor_max_acceleration), static_cast<double>(s.homing_velocity),
            s.flip_limit_orientation ? ", flipped limit" : "");
    } else {
        servos_[m].cfg = cfg;
        const vartel_servo_cfg_t& s = cfg.servo;
        spdlog::info(
            "node {}: servo {} cfg: {}..{} deg, pwm {}..{} us, vmax {} deg/s, amax {} "
            "deg/s^2",
            id_, m, static_cast<double>(s.min_position), static_cast<double>(s.max_position),
            static_cast<double>(s.min_pwm_duration_us), static_cast<double>(s.max_pwm_duration_us),
            static_cast<double>(s.motor_max_velocity),
            static_cast<double>(s.motor_max_acceleration));
    }
    return kOk;
}

void Node::ReadCfg(const vartel_msg_t& msg, std::vector<vartel_msg_t>& out) {
    const vartel_cmd_cfg_t& query = msg.cfg_read;
    const unsigned m = query.stepper.motor_id;
    if (query.type != STEPPER && query.type != SERVO) {
        SendAck(msg.uuid, kBadArgument, CFG_READ, out);
        return;
    }
    if (m >= kMotorsPerKind) {
        SendAck(msg.uuid, kMotorIndex, CFG_READ, out);
        return;
    }
    vartel_msg_t reply = Message(CFG_RESPONSE, msg.uuid);
    reply.cfg_response = query.type == STEPPER ? steppers_[m].cfg : servos_[m].cfg;
    out.push_back(reply);
}

int32_t Node::WriteGpio(const vartel_cmd_gpio_write_t& w, std::vector<vartel_msg_t>& out) {
    if (w.instance != 0) {
        return kBadInstance;
    }
    const unsigned pin = w.gpio_idx;
    if (pin >= kGpioPins) {
        return kBadArgument;
    }
    const uint32_t before = gpio_state_;
    const uint32_t bit = 1u << pin;
    gpio_state_ = w.state ? (gpio_state_ | bit) : (gpio_state_ & ~bit);
    spdlog::info("node {}: gpio {} = {}", id_, pin, w.state ? 1 : 0);
    if (gpio_state_ != before) {
        SendGpio(out);
    }
    return kOk;
}

int32_t Node::PlayTone(const vartel_cmd_tone_t& t, int64_t now_ns) {
    if (t.instance != 0) {
        return kBadInstance;
    }
    if (t.frequency_hz == 0 || t.duration_ms == 0) {
        tone_hz_ = 0.0;
        tone_end_ns_ = kNever;
        spdlog::info("node {}: tone off", id_);
        return kOk;
    }
    tone_hz_ = t.frequency_hz;
    tone_end_ns_ = now_ns + static_cast<int64_t>(t.duration_ms) * kNsPerMs;
    spdlog::info("node {}: tone {} Hz for {} ms", id_, +t.frequency_hz, +t.duration_ms);
    return kOk;
}

int32_t Node::SetAnalog(const vartel_cmd_analog_out_t& a) {
    if (a.instance >= kAnalogOutputs) {
        return kBadInstance;
    }
    if (a.value_mv > kMaxAnalogMv) {
        return kBadArgument;
    }
    analog_mv_[a.instance] = a.value_mv;
    spdlog::info("node {}: analog out {} = {} mV", id_, a.instance, +a.value_mv);
    return kOk;
}

int32_t Node::Tare(const vartel_cmd_load_cell_tare_t& t, std::vector<vartel_msg_t>& out) {
    if (t.instance != 0) {
        return kBadInstance;
    }
    load_tare_mv_ = LoadCellRawMv();
    spdlog::info("node {}: load cell tared at {:.4f} mV", id_, load_tare_mv_);
    SendLoadCell(out);
    return kOk;
}

void Node::AttachServo(const vartel_msg_t& msg, bool attach, std::vector<vartel_msg_t>& out) {
    const unsigned m = msg.payload[0] & kMotorIdMask;
    if (m >= kMotorsPerKind) {
        SendAck(msg.uuid, kMotorIndex, msg.type, out);
        return;
    }
    Servo& v = servos_[m];
    if (attach) {
        if (v.state == kServoDetachedState) {
            v.state = estop_ ? kServoStopped : kServoHolding;
        }
    } else {
        if (v.motion) {
            v.position_deg = ServoPositionDeg(m, now_ns_);
            v.motion.reset();
            v.next_status_ns = kNever;
        }
        v.state = kServoDetachedState;
    }
    spdlog::info("node {}: servo {} {}", id_, m, attach ? "attached" : "detached");
    SendServoStatus(m, out);
}

void Node::SetEstop(bool active, int64_t now_ns, std::vector<vartel_msg_t>& out) {
    if (active != estop_) {
        estop_ = active;
        for (unsigned m = 0; m < kMotorsPerKind; ++m) {
            Stepper& s = steppers_[m];
            Servo& v = servos_[m];
            if (active) {
                if (s.motion) {
                    s.position_rev = StepperPositionRev(m, now_ns);
                    s.target_rev = s.position_rev;
                    if (s.motion->homing) {
                        s.homing = kNotHomed;
                    }
                    s.motion.reset();
                    s.next_status_ns = kNever;
                    s.state = kStepperStopped;
                    SendStepperStatus(m, out);
                }
                if (v.motion) {
                    v.position_deg = ServoPositionDeg(m, now_ns);
                    v.motion.reset();
                    v.next_status_ns = kNever;
                    v.state = kServoStopped;
                    SendServoStatus(m, out);
                }
            } else {
                if (s.state == kStepperStopped) {
                    s.state = kStepperIdle;
                }
                if (v.state == kServoStopped) {
                    v.state = kServoHolding;
                }
            }
        }
        if (active) {
            queue_.clear();
            delay_until_ns_ = kNever;
            spdlog::warn("node {}: EMERGENCY STOP: motion stopped, queue cleared", id_);
        } else {
            spdlog::info("node {}: emergency stop released", id_);
        }
    }
    SendStatus(out);
}

void Node::OnBootloaderCommand(const vartel_msg_t& msg, int64_t now_ns,
                               std::vector<vartel_msg_t>& out) {
    const vartel_bootloader_subcmd_t command = msg.bootloader_command.type;
    vartel_msg_t reply = Message(BOOTLOADER_RESPONSE, msg.uuid);
    if (command == VERSION) {
        reply.bootloader_response.type = VERSION;
        reply.bootloader_response.version = boot_.Versions();
        out.push_back(reply);
        return;
    }
    const Bootloader::Reply r = boot_.OnCommand(command);
    reply.bootloader_response = Bootloader::Encode(r);
    out.push_back(reply);
    if (r.result != kOk) {
        spdlog::info("node {}: bootloader NACK for sub-command {}: {}", id_, +command,
                     ResultName(r.result));
        return;
    }
    switch (command) {
        case START:
            spdlog::info("node {}: bootloader: transfer started", id_);
            break;
        case END:
            spdlog::info("node {}: bootloader: image complete, checksum good", id_);
            break;
        case FINALIZE:
            spdlog::info("node {}: bootloader: image written to slot 1", id_);
            break;
        case REBOOT:
            spdlog::info("node {}: rebooting", id_);
            reboot_until_ns_ = now_ns + options_.reboot_ns;
            break;
        default:
            break;
    }
}

void Node::OnBootloaderData(const vartel_msg_t& msg, std::vector<vartel_msg_t>& out) {
    const Bootloader::Reply r = boot_.OnData(msg.bootloader_data);
    vartel_msg_t reply = Message(BOOTLOADER_RESPONSE);
    reply.bootloader_response = Bootloader::Encode(r);
    out.push_back(reply);
    const unsigned seq =
        static_cast<unsigned>(msg.bootloader_data.data[0] | (msg.bootloader_data.data[1] << 8));
    if (r.result != kOk) {
        spdlog::info("node {}: bootloader NACK for block {}: {} (next {})", id_, seq,
                     ResultName(r.result), r.next_sequence);
    } else {
        spdlog::debug("node {}: bootloader block {} accepted", id_, seq);
    }
}

// ---------------------------------------------------------------------------
// Time.

void Node::Advance(int64_t now_ns, std::vector<vartel_msg_t>& out) {
    now_ns_ = now_ns;
    if (reboot_until_ns_ != kNever) {
        if (now_ns < reboot_until_ns_) {
            return;
        }
        reboot_until_ns_ = kNever;
        boot_.Reboot();
        PowerOn(now_ns);
        const FirmwareVersion v = boot_.Running();
        spdlog::info("node {}: booted, running firmware {}.{}.{}", id_, v.major, v.minor, v.patch);
        SendStatus(out);
    }
    // Arrivals free motors, which may let the queue start more; every turn
    // that changes something pops a queue entry, so this ends.
    do {
        RunMotors(now_ns, out);
    } while (Dispatch(now_ns));

    if (now_ns >= tone_end_ns_) {
        spdlog::info("node {}: tone of {} Hz ended", id_, tone_hz_);
        SendAudioStream(tone_hz_, out);
        tone_hz_ = 0.0;
        tone_end_ns_ = kNever;
    }
    RunSensors(now_ns, out);
}

int64_t Node::NextDeadlineNs() const {
    if (reboot_until_ns_ != kNever) {
        return reboot_until_ns_;
    }
    int64_t next =
        std::min({tone_end_ns_, delay_until_ns_, next_door_ns_, next_input_toggle_ns_,
                  pressure_.next_ns, temp_hum_.next_ns, load_cell_.next_ns, audio_.next_ns});
    for (const Stepper& s : steppers_) {
        if (s.motion) {
            next = std::min({next, s.motion->end_ns, s.next_status_ns});
        }
    }
    for (const Servo& v : servos_) {
        if (v.motion) {
            next = std::min({next, v.motion->end_ns, v.next_status_ns});
        }
    }
    return next;
}

bool Node::AnyMotorBusy() const {
    for (unsigned m = 0; m < kMotorsPerKind; ++m) {
        if (steppers_[m].motion || servos_[m].motion) {
            return true;
        }
    }
    return false;
}

bool Node::Dispatch(int64_t now_ns) {
    if (queue_.empty()) {
        return false;
    }
    const Queued q = queue_.front();
    switch (q.kind) {
        case QueuedKind::kStepperMove:
        case QueuedKind::kHome:
            if (steppers_[q.motor].motion) {
                return false;
            }
            if (q.kind == QueuedKind::kHome) {
                StartHoming(q.motor, now_ns);
            } else {
                StartStepperMove(q.motor, q.move, now_ns);
            }
            break;
        case QueuedKind::kServoMove:
            if (servos_[q.motor].motion) {
                return false;
            }
            StartServoMove(q.motor, q.move, now_ns);
            break;
        case QueuedKind::kFixedXyz:
            for (const Stepper& s : steppers_) {
                if (s.motion) {
                    return false;
                }
            }
            spdlog::info("node {}: fixed xyz: parking steppers at {}, {}, {} rev", id_,
                         options_.park_rev[0], options_.park_rev[1], options_.park_rev[2]);
            for (unsigned m = 0; m < kMotorsPerKind; ++m) {
                vartel_cmd_stepper_move_t park{};
                park.motor_id = static_cast<uint8_t>(m) & kMotorIdMask;
                park.abs_or_rel = ABSOLUTE;
                park.position = static_cast<float>(options_.park_rev[m]);
                StartStepperMove(m, park, now_ns);
            }
            break;
        case QueuedKind::kDelay:
            if (delay_until_ns_ == kNever) {
                if (AnyMotorBusy()) {
                    return false;
                }
                delay_until_ns_ = now_ns + q.delay_ns;
                spdlog::info("node {}: dwell {} ms", id_, q.delay_ns / kNsPerMs);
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

bool Node::StartStepperMove(unsigned m, const vartel_cmd_stepper_move_t& move, int64_t now_ns) {
    Stepper& s = steppers_[m];
    const vartel_stepper_cfg_t& cfg = s.cfg.stepper;
    const double v = EffectiveLimit(move.max_velocity, cfg.motor_max_velocity);
    const double a = EffectiveLimit(move.max_acceleration, cfg.motor_max_acceleration);
    if (v <= 0.0 || a <= 0.0) {
        spdlog::warn("node {}: stepper {} move dropped: no usable limits", id_, m);
        return false;
    }
    const double target = move.abs_or_rel == RELATIVE
                              ? s.position_rev + static_cast<double>(move.position)
                              : static_cast<double>(move.position);
    Motion motion;
    motion.profile = TrapezoidProfile::Plan(s.position_rev, target, v, a);
    motion.start_ns = now_ns;
    motion.end_ns = DeadlineAfterNs(now_ns, motion.profile.DurationS());
    s.motion = motion;
    s.target_rev = target;
    s.state = kStepperMoving;
    s.save_on_arrival = move.save != 0;
    s.next_status_ns = now_ns;
    spdlog::info(
        "node {}: stepper {} move {:.4f} -> {:.4f} rev (vmax {:.3f}, amax {:.3f}, {:.3f} s)", id_,
        m, s.position_rev, target, v, a, motion.profile.DurationS());
    return true;
}

void Node::StartHoming(unsigned m, int64_t now_ns) {
    Stepper& s = steppers_[m];
    const vartel_stepper_cfg_t& cfg = s.cfg.stepper;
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
    const double target = SwitchPositionRev(s);
    Motion motion;
    motion.profile = TrapezoidProfile::Plan(s.position_rev, target, v, a);
    motion.start_ns = now_ns;
    motion.end_ns = DeadlineAfterNs(now_ns, motion.profile.DurationS());
    motion.homing = true;
    s.motion = motion;
    s.target_rev = target;
    s.state = kStepperHoming;
    s.homing = kHoming;
    s.save_on_arrival = false;
    s.next_status_ns = now_ns;
    spdlog::info("node {}: stepper {} homing at {:.3f} rev/s ({:.3f} s to the switch)", id_, m, v,
                 motion.profile.DurationS());
}

bool Node::StartServoMove(unsigned m, const vartel_cmd_stepper_move_t& move, int64_t now_ns) {
    Servo& sv = servos_[m];
    if (sv.state == kServoDetachedState) {
        spdlog::info("node {}: servo {} move dropped: detached meanwhile", id_, m);
        return false;
    }
    const vartel_servo_cfg_t& cfg = sv.cfg.servo;
    const double v = EffectiveLimit(move.max_velocity, cfg.motor_max_velocity);
    const double a = EffectiveLimit(move.max_acceleration, cfg.motor_max_acceleration);
    if (v <= 0.0 || a <= 0.0) {
        spdlog::warn("node {}: servo {} move dropped: no usable limits", id_, m);
        return false;
    }
    double target = move.abs_or_rel == RELATIVE
                        ? sv.position_deg + static_cast<double>(move.position)
                        : static_cast<double>(move.position);
    const double lo = cfg.min_position;
    const double hi = cfg.max_position;
    if (hi > lo) {
        target = std::clamp(target, lo, hi);
    }
    Motion motion;
    motion.profile = TrapezoidProfile::Plan(sv.position_deg, target, v, a);
    motion.start_ns = now_ns;
    motion.end_ns = DeadlineAfterNs(now_ns, motion.profile.DurationS());
    sv.motion = motion;
    sv.state = kServoMoving;
    sv.next_status_ns = now_ns;
    spdlog::info("node {}: servo {} move {:.2f} -> {:.2f} deg ({:.3f} s)", id_, m, sv.position_deg,
                 target, motion.profile.DurationS());
    return true;
}

void Node::RunMotors(int64_t now_ns, std::vector<vartel_msg_t>& out) {
    const int64_t period = options_.status_period_ns;
    auto next_status = [&](int64_t& next_ns) {
        next_ns = period > 0 ? next_ns + period : kNever;
        if (next_ns <= now_ns) {
            next_ns = now_ns + period;
        }
    };
    for (unsigned m = 0; m < kMotorsPerKind; ++m) {
        Stepper& s = steppers_[m];
        if (s.motion) {
            if (now_ns >= s.motion->end_ns) {
                const bool homing = s.motion->homing;
                s.position_rev = s.motion->profile.TargetU();
                s.motion.reset();
                s.next_status_ns = kNever;
                s.state = kStepperIdle;
                if (homing) {
                    // The switch defines the zero of the axis.
                    s.axis_offset_rev -= SwitchPositionRev(s);
                    s.position_rev = 0.0;
                    s.target_rev = 0.0;
                    s.homing = kHomed;
                    spdlog::info("node {}: stepper {} homed", id_, m);
                } else {
                    spdlog::info("node {}: stepper {} arrived at {:.4f} rev", id_, m,
                                 s.position_rev);
                }
                if (s.save_on_arrival) {
                    s.saved_rev = s.position_rev;
                    s.save_on_arrival = false;
                }
                SendStepperStatus(m, out);
            } else if (now_ns >= s.next_status_ns) {
                s.position_rev = StepperPositionRev(m, now_ns);
                SendStepperStatus(m, out);
                next_status(s.next_status_ns);
            }
        }
        Servo& v = servos_[m];
        if (v.motion) {
            if (now_ns >= v.motion->end_ns) {
                v.position_deg = v.motion->profile.TargetU();
                v.motion.reset();
                v.next_status_ns = kNever;
                v.state = kServoHolding;
                spdlog::info("node {}: servo {} arrived at {:.2f} deg", id_, m, v.position_deg);
                SendServoStatus(m, out);
            } else if (now_ns >= v.next_status_ns) {
                v.position_deg = ServoPositionDeg(m, now_ns);
                SendServoStatus(m, out);
                next_status(v.next_status_ns);
            }
        }
    }
}

double Node::SwitchPositionRev(const Stepper& s) const {
    const double d = options_.home_distance_rev;
    return s.axis_offset_rev + (s.cfg.stepper.flip_limit_orientation ? d : -d);
}

bool Node::LimitPressed(const Stepper& s) const {
    const double sw = SwitchPositionRev(s);
    return s.cfg.stepper.flip_limit_orientation ? s.position_rev >= sw - kLimitEpsilonRev
                                                : s.position_rev <= sw + kLimitEpsilonRev;
}

double Node::StepperPositionRev(unsigned m, int64_t now_ns) const {
    const Stepper& s = steppers_[m];
    if (!s.motion) {
        return s.position_rev;
    }
    return s.motion->profile.PositionAtU(static_cast<double>(now_ns - s.motion->start_ns) /
                                         kNsPerS);
}

double Node::ServoPositionDeg(unsigned m, int64_t now_ns) const {
    const Servo& v = servos_[m];
    if (!v.motion) {
        return v.position_deg;
    }
    return v.motion->profile.PositionAtU(static_cast<double>(now_ns - v.motion->start_ns) /
                                         kNsPerS);
}

// ---------------------------------------------------------------------------
// Sensors.

double Node::Noise(double amplitude) {
    std::uniform_real_distribution<double> d(-amplitude, amplitude);
    return d(rng_);
}

double Node::LoadCellRawMv() {
    const double t_s = static_cast<double>(now_ns_ - started_ns_) / kNsPerS;
    return 1.8 + 0.4 * std::sin(kTwoPi * t_s / 20.0) + Noise(0.003);
}

int64_t Node::NextDoorChange(int64_t now_ns) {
    if (options_.door_mean_interval_ns <= 0) {
        return kNever;
    }
    std::exponential_distribution<double> d(1.0 /
                                            static_cast<double>(options_.door_mean_interval_ns));
    return now_ns + std::max<int64_t>(kNsPerMs, static_cast<int64_t>(d(rng_)));
}

void Node::RunSensors(int64_t now_ns, std::vector<vartel_msg_t>& out) {
    auto due = [now_ns](Periodic& p) {
        if (p.period_ns <= 0 || now_ns < p.next_ns) {
            return false;
        }
        p.next_ns += p.period_ns;
        if (p.next_ns <= now_ns) {
            p.next_ns = now_ns + p.period_ns;
        }
        return true;
    };
    const double t_s = static_cast<double>(now_ns - started_ns_) / kNsPerS;
    if (due(pressure_)) {
        vartel_msg_t msg = Message(PRESSURE_READ);
        const double pa = 101325.0 + 250.0 * std::sin(kTwoPi * t_s / 60.0) + Noise(20.0);
        msg.pressure_read.pressure = static_cast<uint32_t>(std::lround(pa));
        out.push_back(msg);
    }
    if (due(temp_hum_)) {
        vartel_msg_t msg = Message(TEMP_HUM_READ);
        const double centi_c = 2350.0 + 50.0 * std::sin(kTwoPi * t_s / 300.0) + Noise(5.0);
        const double centi_rh = 4500.0 + 200.0 * std::cos(kTwoPi * t_s / 300.0) + Noise(30.0);
        msg.temp_hum_read.temperature = static_cast<uint16_t>(std::lround(centi_c));
        msg.temp_hum_read.humidity = static_cast<uint16_t>(std::lround(centi_rh));
        out.push_back(msg);
    }
    if (due(load_cell_)) {
        SendLoadCell(out);
    }
    if (due(audio_)) {
        SendAudioStream(tone_hz_, out);
    }
    if (now_ns >= next_door_ns_) {
        std::uniform_int_distribution<int> which(0, 3);
        switch (which(rng_)) {
            case 0:
                doors_.door1 ^= 1u;
                break;
            case 1:
                doors_.door2 ^= 1u;
                break;
            case 2:
                doors_.door3 ^= 1u;
                break;
            default:
                doors_.ext_button ^= 1u;
                break;
        }
        spdlog::info("node {}: doors {}{}{} button {}", id_, +doors_.door1, +doors_.door2,
                     +doors_.door3, +doors_.ext_button);
        SendDoors(out);
        next_door_ns_ = NextDoorChange(now_ns);
    }
    if (now_ns >= next_input_toggle_ns_) {
        gpio_state_ ^= 1u << (kGpioPins - 1);
        SendGpio(out);
        next_input_toggle_ns_ += options_.input_toggle_period_ns;
        if (next_input_toggle_ns_ <= now_ns) {
            next_input_toggle_ns_ = now_ns + options_.input_toggle_period_ns;
        }
    }
}

void Node::SendAudioStream(double tone_hz, std::vector<vartel_msg_t>& out) {
    const uint32_t stream_id = next_stream_id_++;
    const unsigned bins = options_.audio_blocks * 16;
    const double bin_hz = kAudioBandHz / bins;
    const long peak = tone_hz > 0.0 ? static_cast<long>(tone_hz / bin_hz) : -10;

    vartel_msg_t begin = Message(AUDIO_MAGNITUDE_DATA_BEGIN);
    begin.audio_data_cmd.stream_id = stream_id;
    out.push_back(begin);
    for (unsigned b = 0; b < options_.audio_blocks; ++b) {
        vartel_cmd_audio_data_t block{};
        for (unsigned i = 0; i < 16; ++i) {
            const long k = static_cast<long>(b * 16 + i);
            double mag = 0.02 + 0.15 / static_cast<double>(1 + k) + std::fabs(Noise(0.005));
            if (k == peak) {
                mag += 1.0;
            } else if (k == peak - 1 || k == peak + 1) {
                mag += 0.3;
            }
            block.magnitudes[i] = static_cast<float>(mag);
        }
        vartel_msg_t cont = Message(AUDIO_MAGNITUDE_DATA_CONT);
        std::memcpy(cont.payload, &block, sizeof block);
        out.push_back(cont);
    }
    vartel_msg_t end = Message(AUDIO_MAGNITUDE_DATA_END);
    end.audio_data_cmd.stream_id = stream_id;
    out.push_back(end);
    spdlog::info("node {}: audio stream {}: {} bins of {:.1f} Hz{}", id_, stream_id, bins, bin_hz,
                 tone_hz > 0.0 ? fmt::format(", peak at {:.0f} Hz", tone_hz) : std::string());
}

// ---------------------------------------------------------------------------
// Frames out.

vartel_msg_t Node::Message(vartel_cmd_type_t type, uint8_t uuid) const {
    vartel_msg_t msg;
    std::memset(&msg, 0, sizeof msg);
    msg.type = type;
    msg.dst_id = id_;
    msg.uuid = uuid;
    return msg;
}

void Node::SendAck(uint8_t uuid, int32_t result, vartel_cmd_type_t cmd,
                   std::vector<vartel_msg_t>& out) {
    vartel_msg_t msg = Message(ACKNOWLEDGE, uuid);
    msg.ack.error = result;
    out.push_back(msg);
    if (result != kOk) {
        spdlog::info("node {}: refused {} (tag {}): {} ({})", id_, TypeName(cmd), uuid, result,
                     ResultName(result));
    } else {
        spdlog::debug("node {}: accepted {} (tag {})", id_, TypeName(cmd), uuid);
    }
}

vartel_cmd_status_t Node::Status() const {
    vartel_cmd_status_t st;
    std::memset(&st, 0, sizeof st);
    st.estop_active = estop_ ? 1 : 0;
    st.limit_switch0 = LimitPressed(steppers_[0]) ? 1 : 0;
    st.limit_switch1 = LimitPressed(steppers_[1]) ? 1 : 0;
    st.limit_switch2 = LimitPressed(steppers_[2]) ? 1 : 0;
    st.button0 = doors_.ext_button;
    st.stepper_status0 = steppers_[0].state;
    st.stepper_status1 = steppers_[1].state;
    st.stepper_status2 = steppers_[2].state;
    st.servo_status0 = servos_[0].state;
    st.servo_status1 = servos_[1].state;
    st.servo_status2 = servos_[2].state;
    return st;
}

void Node::SendStatus(std::vector<vartel_msg_t>& out) const {
    vartel_msg_t msg = Message(STATUS);
    msg.status = Status();
    out.push_back(msg);
}

void Node::SendStepperStatus(unsigned m, std::vector<vartel_msg_t>& out) const {
    const Stepper& s = steppers_[m];
    vartel_msg_t msg = Message(STEPPER_STATUS);
    msg.stepper_status.motor_id = static_cast<uint8_t>(m);
    msg.stepper_status.status = s.state;
    msg.stepper_status.homing_status = s.homing;
    msg.stepper_status.limit_switch = LimitPressed(s) ? 1 : 0;
    msg.stepper_status.position = Quantize(s.position_rev, s.cfg.stepper);
    msg.stepper_status.send_position = static_cast<float>(s.target_rev);
    out.push_back(msg);
}

void Node::SendServoStatus(unsigned m, std::vector<vartel_msg_t>& out) const {
    const Servo& v = servos_[m];
    vartel_msg_t msg = Message(SERVO_STATUS);
    msg.servo_status.motor_id = static_cast<uint8_t>(m);
    msg.servo_status.status = v.state;
    msg.servo_status.position = static_cast<float>(v.position_deg);
    out.push_back(msg);
}

void Node::SendGpio(std::vector<vartel_msg_t>& out) const {
    vartel_msg_t msg = Message(GPIO_READ);
    msg.gpio_read.instance = 0;
    msg.gpio_read.state = gpio_state_;
    out.push_back(msg);
}

void Node::SendDoors(std::vector<vartel_msg_t>& out) const {
    vartel_msg_t msg = Message(DOOR_SENSOR);
    msg.doors = doors_;
    out.push_back(msg);
}

void Node::SendLoadCell(std::vector<vartel_msg_t>& out) {
    vartel_msg_t msg = Message(LOAD_CELL_READ);
    msg.load_cell_read.instance = 0;
    msg.load_cell_read.load_mv = static_cast<float>(LoadCellRawMv() - load_tare_mv_);
    out.push_back(msg);
}

}  // namespace vsim
