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
#include <vector>

#include "core/bootloader.h"
#include "core/motion.h"
#include "core/peripherals.h"
#include "core/sensors.h"
#include "core/sim_time.h"
#include "protocol/vartel_msg.h"

namespace vsim {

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
    bool EstopActive() const { return motion_.EstopActive(); }
    bool Rebooting() const { return reboot_until_ns_ != kNever; }
    const Bootloader& Boot() const { return boot_; }

private:
    // Command handlers that answer with more than an ACK.
    void ReadCfg(const vartel_msg_t& msg, std::vector<vartel_msg_t>& out);
    void AttachServo(const vartel_msg_t& msg, bool attach, std::vector<vartel_msg_t>& out);
    void SetEstop(bool active, int64_t now_ns, std::vector<vartel_msg_t>& out);
    void OnBootloaderCommand(const vartel_msg_t& msg, int64_t now_ns,
                             std::vector<vartel_msg_t>& out);
    void OnBootloaderData(const vartel_msg_t& msg, std::vector<vartel_msg_t>& out);

    // Frames.
    vartel_msg_t Message(vartel_cmd_type_t type, uint8_t uuid = 0) const;
    void SendAck(uint8_t uuid, int32_t result, vartel_cmd_type_t cmd,
                 std::vector<vartel_msg_t>& out);
    void SendStatus(std::vector<vartel_msg_t>& out) const;
    void SendAxisReports(const std::vector<AxisReport>& reports,
                         std::vector<vartel_msg_t>& out) const;
    void SendGpio(std::vector<vartel_msg_t>& out) const;

    void PowerOn(int64_t now_ns);  // runtime state after power-on or reboot

    uint8_t id_;
    NodeOptions options_;
    int64_t now_ns_ = 0;  // time of the latest Advance

    Motion motion_;
    Peripherals peripherals_;
    Sensors sensors_;
    Bootloader boot_;
    int64_t reboot_until_ns_ = kNever;
};

}  // namespace vsim
