// The node's frame side: routing of received frames to motion, peripherals,
// sensors and bootloader, the ACKs and status frames, power-on and reboot.
#include "core/node.h"

#include <algorithm>
#include <cstring>

#include "core/node_frame.h"
#include "core/result_codes.h"
#include "core/sim_log.h"
#include "protocol/command_table.h"
#include "protocol/vartel_commands.h"

namespace vsim {
namespace {

// Falls back to a fixed word when the table has no name, so the log calls get a usable string.
const char* TypeName(vartel_cmd_type_t type) {
    const char* name = VartelCommandName(type);
    return name != nullptr ? name : "command";
}

// Copies field by field: an option added to MotionOptions keeps its default until it is copied
// here as well.
MotionOptions MotionOptionsOf(const NodeOptions& o) {
    MotionOptions m;
    m.status_period_ns = o.status_period_ns;
    m.park_rev = o.park_rev;
    m.home_distance_rev = o.home_distance_rev;
    return m;
}

SensorOptions SensorOptionsOf(const NodeOptions& o) {
    SensorOptions s;
    s.pressure_period_ns = o.pressure_period_ns;
    s.temp_hum_period_ns = o.temp_hum_period_ns;
    s.load_cell_period_ns = o.load_cell_period_ns;
    s.door_mean_interval_ns = o.door_mean_interval_ns;
    s.audio_period_ns = o.audio_period_ns;
    s.audio_blocks = o.audio_blocks;
    return s;
}

// STEPPER_MOVE and SERVO_MOVE share one payload layout.
MoveRequest MoveOf(const vartel_cmd_stepper_move_t& move) {
    MoveRequest r;
    r.position_u = move.position;
    r.max_velocity_ups = move.max_velocity;
    r.max_acceleration_ups2 = move.max_acceleration;
    // Any value other than RELATIVE is taken as an absolute move.
    r.relative = move.abs_or_rel == RELATIVE;
    r.save = move.save != 0;
    return r;
}

}  // namespace

// The sensor seed mixes in the id so that nodes sharing one seed still differ: seed 2 gives
// 2000011 for node 5 and 2000012 for node 6.
Node::Node(uint8_t id, const NodeOptions& options, uint64_t seed, int64_t now_ns)
    : id_(id),
      options_(options),
      motion_(MotionOptionsOf(options), id),
      peripherals_(id, options.input_toggle_period_ns),
      sensors_(id, SensorOptionsOf(options), seed * 1000003u + id, now_ns),
      boot_(options.firmware) {
    // Done here and not in PowerOn, because PowerOn also runs after a reboot. A negative block
    // number leaves the injection off.
    if (options_.nack_block >= 0) {
        boot_.InjectNackOnce(static_cast<uint16_t>(options_.nack_block));
    }
    PowerOn(now_ns);
}

// Shared by the constructor and the end of a reboot. It leaves boot_ and reboot_until_ns_ alone;
// Advance deals with those before calling it.
void Node::PowerOn(int64_t now_ns) {
    now_ns_ = now_ns;
    motion_.PowerOn();
    peripherals_.PowerOn(now_ns);
    sensors_.PowerOn(now_ns);
}

// ---------------------------------------------------------------------------
// Frames in.

void Node::OnMessage(const vartel_msg_t& msg, int64_t now_ns, std::vector<vartel_msg_t>& out) {
    // Catching up first lets a due reboot finish, so a frame arriving exactly at the reboot
    // deadline is handled. It also puts frames that were already due ahead of the reply.
    Advance(now_ns, out);
    // While the node is offline, commands are dropped without an ACK, ESTOP and HEARTBEAT
    // included.
    if (Rebooting()) {
        log::debug("node {}: rebooting, ignored command type {}", id_, +msg.type);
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
            // An ACK with kOk means the move was queued, not that it is done; progress and arrival
            // come later as status frames.
            SendAck(msg.uuid,
                    motion_.QueueMove(AxisKind::kStepper, msg.stepper_move.motor_id,
                                      MoveOf(msg.stepper_move)),
                    msg.type, out);
            break;
        case SERVO_MOVE:
            SendAck(msg.uuid,
                    motion_.QueueMove(AxisKind::kServo, msg.stepper_move.motor_id,
                                      MoveOf(msg.stepper_move)),
                    msg.type, out);
            break;
        case STEPPER_HOME:
            SendAck(msg.uuid, motion_.QueueHome(msg.stepper_home.motor_id), msg.type, out);
            break;
        case DELAY:
            // The delay is widened before the multiplication: 5000 ms is 5000000000 ns, which does
            // not fit in 32 bits.
            SendAck(msg.uuid, motion_.QueueDelay(static_cast<int64_t>(msg.delay.delay) * kNsPerMs),
                    msg.type, out);
            break;
        case FIXED_XYZ:
            SendAck(msg.uuid, motion_.QueueFixedXyz(), msg.type, out);
            break;
        case CFG_WRITE:
            SendAck(msg.uuid, motion_.WriteCfg(msg.cfg_write), msg.type, out);
            break;
        case CFG_READ:
            ReadCfg(msg, out);
            break;
        case SERVO_ATTACH:
        case SERVO_DETACH:
            AttachServo(msg, msg.type == SERVO_ATTACH, out);
            break;
        case GPIO_WRITE: {
            bool changed = false;
            // The write has to run before the ACK, which carries its result. The new pin state
            // therefore goes through the separate list, to be sent behind the ACK.
            SendAck(msg.uuid, peripherals_.WriteGpio(msg.gpio_write, changed), msg.type, out);
            if (changed) {
                SendGpio(after);
            }
            break;
        }
        case TONE:
            SendAck(msg.uuid, peripherals_.PlayTone(msg.tone, now_ns), msg.type, out);
            break;
        case ANALOG_OUT:
            SendAck(msg.uuid, peripherals_.SetAnalog(msg.analog_out), msg.type, out);
            break;
        case RGB_LED:
            peripherals_.SetLed(msg.rgb_led);
            SendAck(msg.uuid, kOk, msg.type, out);
            break;
        case LOAD_CELL_TARE:
            // Tare runs while the arguments are evaluated, before SendAck appends anything. Frames
            // it wrote straight to the output would overtake the ACK.
            SendAck(msg.uuid, sensors_.Tare(msg.load_cell_tare, now_ns, after), msg.type, out);
            break;
        case BOOTLOADER_COMMAND:
            OnBootloaderCommand(msg, now_ns, out);
            break;
        case BOOTLOADER_DATA:
            OnBootloaderData(msg, out);
            break;
        default:
            log::debug("node {}: ignored command type {}", id_, +msg.type);
            break;
    }
    out.insert(out.end(), after.begin(), after.end());
    // Needed because queueing alone starts nothing and adds no deadline. After a REBOOT command
    // this call returns early, unless reboot_ns is 0, in which case the reboot completes right
    // here.
    Advance(now_ns, out);  // start what the command queued
}

// A good query is answered by a CFG_RESPONSE with the same tag and no ACK; an ACK is sent just for
// a refusal.
void Node::ReadCfg(const vartel_msg_t& msg, std::vector<vartel_msg_t>& out) {
    const vartel_cmd_cfg_t& query = msg.cfg_read;
    const int32_t result = Motion::CheckCfgAddress(query);
    if (result != kOk) {
        SendAck(msg.uuid, result, CFG_READ, out);
        return;
    }
    const unsigned m = query.stepper.motor_id;
    vartel_msg_t reply = Message(CFG_RESPONSE, msg.uuid);
    // CheckCfgAddress has let through STEPPER and SERVO alone, so anything that is not STEPPER
    // here is a servo, and the index is in range.
    reply.cfg_response = query.type == STEPPER ? motion_.Stepper(m).Cfg() : motion_.Servo(m).Cfg();
    out.push_back(reply);
}

// Success is answered by a SERVO_STATUS with tag 0 instead of an ACK; a bad index gets an ACK with
// kMotorIndex. Both commands are read through the first payload byte, so one handler serves them.
void Node::AttachServo(const vartel_msg_t& msg, bool attach, std::vector<vartel_msg_t>& out) {
    const unsigned m = msg.payload[0] & kMotorIdMask;
    if (m >= kMotorsPerKind) {
        SendAck(msg.uuid, kMotorIndex, msg.type, out);
        return;
    }
    // now_ns_ equals the time of the current frame, because OnMessage has just run Advance with
    // it.
    SendAxisReports({motion_.AttachServo(m, attach, now_ns_)}, out);
}

// The STATUS goes out even when the state did not change, so a repeated ESTOP yields a STATUS
// without axis reports. It comes last and shows the axes after the stop or release.
void Node::SetEstop(bool active, int64_t now_ns, std::vector<vartel_msg_t>& out) {
    std::vector<AxisReport> reports;
    motion_.SetEstop(active, now_ns, reports);
    SendAxisReports(reports, out);
    SendStatus(out);
}

void Node::OnBootloaderCommand(const vartel_msg_t& msg, int64_t now_ns,
                               std::vector<vartel_msg_t>& out) {
    const vartel_bootloader_subcmd_t command = msg.bootloader_command.type;
    vartel_msg_t reply = Message(BOOTLOADER_RESPONSE, msg.uuid);
    // Answered directly from Versions(), without passing through OnCommand.
    if (command == VERSION) {
        reply.bootloader_response.type = VERSION;
        reply.bootloader_response.version = boot_.Versions();
        out.push_back(reply);
        return;
    }
    // The bootloader does the work and its verdict is sent whether good or bad. The switch below
    // adds log lines, and for REBOOT the offline period.
    const Bootloader::Reply r = boot_.OnCommand(command);
    reply.bootloader_response = Bootloader::Encode(r);
    out.push_back(reply);
    if (r.result != kOk) {
        log::info("node {}: bootloader NACK for sub-command {}: {}", id_, +command,
                  ResultName(r.result));
        return;
    }
    switch (command) {
        case START:
            log::info("node {}: bootloader: transfer started", id_);
            break;
        case END:
            log::info("node {}: bootloader: image complete, checksum good", id_);
            break;
        case FINALIZE:
            log::info("node {}: bootloader: image written to slot 1", id_);
            break;
        case REBOOT:
            log::info("node {}: rebooting", id_);
            // From here Rebooting() is true. With the default 300 ms, a REBOOT at 1000 ms keeps
            // the node silent until an Advance at 1300 ms or later; the bootloader's own Reboot
            // step waits until then too. The reply is already in the output by now.
            reboot_until_ns_ = now_ns + options_.reboot_ns;
            break;
        default:
            break;
    }
}

void Node::OnBootloaderData(const vartel_msg_t& msg, std::vector<vartel_msg_t>& out) {
    const Bootloader::Reply r = boot_.OnData(msg.bootloader_data);
    // Unlike replies to bootloader commands, this one carries tag 0.
    vartel_msg_t reply = Message(BOOTLOADER_RESPONSE);
    reply.bootloader_response = Bootloader::Encode(r);
    out.push_back(reply);
    // The block number is the first two bytes, low byte first: 44 and 1 give 44 + 256 = 300. It is
    // used for logging here; OnData gets the whole frame.
    const unsigned seq =
        static_cast<unsigned>(msg.bootloader_data.data[0] | (msg.bootloader_data.data[1] << 8));
    if (r.result != kOk) {
        log::info("node {}: bootloader NACK for block {}: {} (next {})", id_, seq,
                  ResultName(r.result), r.next_sequence);
    } else {
        log::debug("node {}: bootloader block {} accepted", id_, seq);
    }
}

// ---------------------------------------------------------------------------
// Time.

void Node::Advance(int64_t now_ns, std::vector<vartel_msg_t>& out) {
    now_ns_ = now_ns;
    // While offline, nothing below runs, so axes, tones and sensors do not progress. Boot-up uses
    // the time of this call, not the planned deadline. Reboot comes before Running, so the logged
    // version is the one in effect after the reboot. The closing STATUS tells the host that the
    // node is back, and an emergency stop set earlier still shows in it, as Motion::PowerOn keeps
    // it.
    if (reboot_until_ns_ != kNever) {
        if (now_ns < reboot_until_ns_) {
            return;
        }
        reboot_until_ns_ = kNever;
        boot_.Reboot();
        PowerOn(now_ns);
        const FirmwareVersion v = boot_.Running();
        log::info("node {}: booted, running firmware {}.{}.{}", id_, v.major, v.minor, v.patch);
        SendStatus(out);
    }
    std::vector<AxisReport> reports;
    motion_.Advance(now_ns, reports);
    SendAxisReports(reports, out);
    // A tone that has just ended triggers an audio stream at its frequency. This is done before
    // ToneHz is read below, so the sensors see the tone state as of now_ns.
    if (const auto ended_hz = peripherals_.EndTone(now_ns)) {
        sensors_.SendAudioStream(*ended_hz, out);
    }
    sensors_.Run(now_ns, peripherals_.ToneHz(), out);
    if (peripherals_.ToggleInput(now_ns)) {
        SendGpio(out);
    }
}

int64_t Node::NextDeadlineNs() const {
    // Other deadlines are hidden while offline: Advance returns without serving them, so one
    // already past would wake the caller again and again until the reboot ends.
    if (reboot_until_ns_ != kNever) {
        return reboot_until_ns_;
    }
    return std::min(
        {motion_.NextDeadlineNs(), peripherals_.NextDeadlineNs(), sensors_.NextDeadlineNs()});
}

// Computes the position at now_ns without advancing the model. The index is not checked here.
double Node::StepperPositionRev(unsigned motor, int64_t now_ns) const {
    return motion_.Stepper(motor).PositionU(now_ns);
}

double Node::ServoPositionDeg(unsigned motor, int64_t now_ns) const {
    return motion_.Servo(motor).PositionU(now_ns);
}

// ---------------------------------------------------------------------------
// Frames out.

vartel_msg_t Node::Message(vartel_cmd_type_t type, uint8_t uuid) const {
    return NodeFrame(id_, type, uuid);
}

// The tag of the command is echoed so the sender can match the answer. The command type is not
// part of the frame; it serves the log lines.
void Node::SendAck(uint8_t uuid, int32_t result, vartel_cmd_type_t cmd,
                   std::vector<vartel_msg_t>& out) {
    vartel_msg_t msg = Message(ACKNOWLEDGE, uuid);
    msg.ack.error = result;
    out.push_back(msg);
    if (result != kOk) {
        log::info("node {}: refused {} (tag {}): {} ({})", id_, TypeName(cmd), uuid, result,
                  ResultName(result));
    } else {
        log::debug("node {}: accepted {} (tag {})", id_, TypeName(cmd), uuid);
    }
}

vartel_cmd_status_t Node::Status() const {
    vartel_cmd_status_t st;
    // Zeroing first gives defined values to any bits that are not assigned below.
    std::memset(&st, 0, sizeof st);
    st.estop_active = motion_.EstopActive() ? 1 : 0;
    st.limit_switch0 = motion_.Stepper(0).LimitPressed() ? 1 : 0;
    st.limit_switch1 = motion_.Stepper(1).LimitPressed() ? 1 : 0;
    st.limit_switch2 = motion_.Stepper(2).LimitPressed() ? 1 : 0;
    st.button0 = sensors_.Doors().ext_button;
    st.stepper_status0 = motion_.Stepper(0).WireStatus();
    st.stepper_status1 = motion_.Stepper(1).WireStatus();
    st.stepper_status2 = motion_.Stepper(2).WireStatus();
    st.servo_status0 = motion_.Servo(0).WireStatus();
    st.servo_status1 = motion_.Servo(1).WireStatus();
    st.servo_status2 = motion_.Servo(2).WireStatus();
    return st;
}

// The tag is 0 even when this answers a HEARTBEAT.
void Node::SendStatus(std::vector<vartel_msg_t>& out) const {
    vartel_msg_t msg = Message(STATUS);
    msg.status = Status();
    out.push_back(msg);
}

void Node::SendAxisReports(const std::vector<AxisReport>& reports,
                           std::vector<vartel_msg_t>& out) const {
    // Frames keep the order of the reports. Servo frames carry just status and position, so the
    // homing state, limit switch and target in a report are dropped for them.
    for (const AxisReport& r : reports) {
        if (r.kind == AxisKind::kStepper) {
            vartel_msg_t msg = Message(STEPPER_STATUS);
            msg.stepper_status.motor_id = static_cast<uint8_t>(r.motor);
            msg.stepper_status.status = r.status;
            msg.stepper_status.homing_status = r.homing;
            msg.stepper_status.limit_switch = r.limit_switch ? 1 : 0;
            msg.stepper_status.position = r.position_u;
            msg.stepper_status.send_position = r.target_u;
            out.push_back(msg);
        } else {
            vartel_msg_t msg = Message(SERVO_STATUS);
            msg.servo_status.motor_id = static_cast<uint8_t>(r.motor);
            msg.servo_status.status = r.status;
            msg.servo_status.position = r.position_u;
            out.push_back(msg);
        }
    }
}

void Node::SendGpio(std::vector<vartel_msg_t>& out) const {
    vartel_msg_t msg = Message(GPIO_READ);
    msg.gpio_read.instance = 0;
    msg.gpio_read.state = peripherals_.GpioState();
    out.push_back(msg);
}

}  // namespace vsim
