// Vartel: the host's connection to the CAN bus.
//
// One raw SocketCAN socket on "can0" with CAN FD frames enabled and a fixed
// 1 ms receive timeout. A send is one write; receives go through the batched
// reader (bus/frame_reader.h): ReceiveMessages takes every queued frame it
// may return with one recvmmsg. Received frames carry the kernel's arrival
// time (SO_TIMESTAMPNS), not the time they were read.
//
// Results: every operation returns 0 on success or a negative status:
//   -11  ReceiveMessage: nothing arrived within 1 ms (EAGAIN), or a read of 0
//   -4   ReceiveMessage: the read was interrupted by a signal (EINTR)
//   -5   Open: creating or binding the socket failed, whatever errno was
//   -errno otherwise (-9 for a call without an open socket).
// Failures are never exceptions; the only throw is std::bad_alloc from
// ReceiveMessages' result vector.
//
// Ownership: the object owns `socket_fd` from a successful Open to a
// successful Close. The destructor does NOT close it; call Close.
//
// Threads: no lock and no thread of its own. SendMessage, ReceiveMessage,
// ReceiveMessages and the command functions only read `socket_fd`, so any
// number of threads may call them at once. Open and Close write `socket_fd`
// and must not overlap any other call on the same object.
//
// Logging: spdlog's default logger, which this class never configures.
// info: "Opened CAN socket: {}", "Bound CAN socket", "Closed CAN socket: {}";
// err: "Failed to open/bind/close CAN socket: {}", "Failed to find CAN
// interface can0: {}", "Failed to send CAN
// message: {}", "Failed to receive CAN message: {}" with errno. Receive
// timeouts, interrupted reads and reads of 0 bytes are not logged.
#pragma once

#include <cstdint>
#include <vector>

#include "protocol/vartel_msg.h"

class Vartel {
public:
    // Status results with a meaning of their own.
    static constexpr int kOk = 0;
    static constexpr int kTimeout = -11;
    static constexpr int kInterrupted = -4;
    static constexpr int kOpenFailed = -5;

    static constexpr const char* kInterface = "can0";
    static constexpr long kReceiveTimeoutUs = 1000;

    // Creates, configures and binds the socket to can0; fails (-5) when
    // can0 does not exist or is no CAN interface. Meant for an object holding
    // no socket: a second Open replaces the stored descriptor and leaves the
    // earlier socket open. Returns 0 or -5; on -5 `socket_fd` is unchanged.
    int Open();
    // Closes `socket_fd`; -1 afterwards. On failure `socket_fd` is unchanged.
    // Takes the descriptor out of the object (atomically, -1 stored) before
    // closing it, so a call that breaches the contract and overlaps Close
    // fails with -9 instead of writing to a file that reuses the number. Not
    // closed: a call that had already read the descriptor and is between
    // that read and its system call when the number is reused; only callers
    // that never overlap Close with other calls are safe from it.
    int Close();

    // Sends `msg` as one CAN FD frame to node `dst_id` (low 5 bits used).
    // Reads the record's type, payload and uuid only.
    int SendMessage(const vartel_msg_t& msg, uint16_t dst_id) const;
    // Reads one frame (waiting at most 1 ms). On 0, `msg.timestamp_ns`
    // (system clock) and `msg.index` (steady clock) hold the frame's arrival
    // (the kernel's receive stamp; the read time where the kernel gives
    // none) and the frame is decoded into `msg`; payload bytes the frame does
    // not carry keep their value. On failure `msg` is untouched.
    int ReceiveMessage(vartel_msg_t& msg) const;
    // Collects frames, in arrival order, until the window of `collect_ms`
    // (steady clock) has passed, `max_count` frames have arrived
    // (0 = no limit) or a read fails with anything but the timeout. Makes
    // at least one read; with `collect_ms` 0 exactly one. A read takes every
    // frame already queued, but never more than `max_count` still allows.
    // Returns within about collect_ms + 1 ms (one receive timeout).
    std::vector<vartel_msg_t> ReceiveMessages(uint32_t max_count, uint32_t collect_ms) const;

    // Device commands: each builds one message (protocol/vartel_commands.h)
    // and returns what SendMessage returns. Heartbeat and EStop go to node 31.
    int Heartbeat() const;
    int EStop(bool active) const;
    int StepperMove(uint8_t dst_id, uint8_t motor_id, float position, float max_velocity,
                    float max_acceleration, abs_or_rel_t abs_or_rel, bool save, uint8_t uuid) const;
    int ServoMove(uint8_t dst_id, uint8_t motor_id, float position, float max_velocity,
                  float max_acceleration, abs_or_rel_t abs_or_rel, uint8_t uuid) const;
    int ServoAttach(uint8_t dst_id, uint8_t motor_id) const;
    int ServoDetach(uint8_t dst_id, uint8_t motor_id) const;
    int StepperHome(uint8_t dst_id, uint8_t motor_id, uint8_t uuid) const;
    int CfgWrite(uint8_t dst_id, const vartel_cmd_cfg_t& cfg, uint8_t uuid) const;
    int StepperCfgWrite(uint8_t dst_id, uint8_t motor_id, uint16_t microsteps,
                        float steps_per_revolution, float motor_max_velocity,
                        float motor_max_acceleration, float homing_velocity,
                        bool flip_limit_orientation, uint8_t uuid) const;
    int ServoCfgWrite(uint8_t dst_id, uint8_t motor_id, float min_position, float max_position,
                      float min_pwm_duration_us, float max_pwm_duration_us,
                      float motor_max_velocity, float motor_max_acceleration, uint8_t uuid) const;
    int CfgRead(uint8_t dst_id, const vartel_cmd_cfg_t& cfg) const;
    int StepperCfgRead(uint8_t dst_id, uint8_t motor_id) const;
    int ServoCfgRead(uint8_t dst_id, uint8_t motor_id) const;
    int Delay(uint8_t dst_id, uint16_t delay, uint8_t uuid) const;
    int SendToFixedXYZ(uint8_t dst_id, uint8_t uuid) const;
    int GPIOWrite(uint8_t dst_id, uint8_t instance, uint16_t gpio_idx, bool state,
                  uint8_t uuid) const;
    int ToneWrite(uint8_t dst_id, uint8_t instance, uint16_t frequency, uint16_t duration,
                  uint8_t uuid) const;
    int AnalogOutWrite(uint8_t dst_id, uint8_t instance, uint16_t value_mv, uint8_t uuid) const;
    int LoadCellTare(uint8_t dst_id, uint8_t instance, uint8_t uuid) const;
    int RGBLEDWrite(uint8_t dst_id, uint8_t red, uint8_t green, uint8_t blue, uint8_t uuid) const;
    int BootloaderCommand(uint8_t dst_id, vartel_bootloader_subcmd_t subcmd) const;
    // Reads the 64-byte block only; sends it unchanged with no tag.
    int BootloaderData(uint8_t dst_id, const vartel_cmd_bootloader_data_t& data) const;

    int socket_fd = -1;  // bound descriptor, or -1 with no socket open
};

static_assert(sizeof(Vartel) == sizeof(int), "Vartel holds one descriptor");
