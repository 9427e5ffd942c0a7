#include "bus/vartel.h"

#include <linux/can.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <spdlog/spdlog.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "bus/can_socket.h"
#include "bus/frame_reader.h"
#include "protocol/vartel_commands.h"

static_assert(sizeof(canfd_frame) == kCanFdFrameBytes, "canfd_frame layout");
static_assert(sizeof(can_frame) == kCanClassicFrameBytes, "can_frame layout");
static_assert(offsetof(canfd_frame, data) == kCanFrameDataOffset, "canfd_frame data");
static_assert(offsetof(can_frame, data) == kCanFrameDataOffset, "can_frame data");
static_assert(offsetof(canfd_frame, len) == kCanFrameLengthOffset, "canfd_frame len");

namespace {

constexpr int64_t kNsPerMs = 1000000;
// First reservation of ReceiveMessages' result; it grows geometrically.
constexpr uint32_t kInitialReserve = 64;

// One batched reader per thread: the receive calls may run in several
// threads at once, and none allocates per call.
FrameReader& ThreadReader() {
    thread_local FrameReader reader(FrameReader::kDefaultBatch);
    return reader;
}

// The status of a failed read; logs what is neither a timeout nor an
// interruption.
int ReadFailure(int err) {
    if (err != EAGAIN && err != EINTR) {
        spdlog::error("Failed to receive CAN message: {}", err);
    }
    return -err;
}

}  // namespace

int Vartel::Open() {
    const int fd = socket(PF_CAN, SOCK_RAW, CAN_RAW);
    if (fd < 0) {
        // spdlog takes its arguments by reference and may itself change
        // errno (its first use creates the default logger): copy it first.
        const int err = errno;
        spdlog::error("Failed to open CAN socket: {}", err);
        return kOpenFailed;
    }
    spdlog::info("Opened CAN socket: {}", fd);

    // Option failures are not fatal. A missing interface is: binding with
    // index 0 would succeed, listen on every CAN interface and leave every
    // later write failing with ENXIO.
    timeval timeout{};
    timeout.tv_sec = 0;
    timeout.tv_usec = kReceiveTimeoutUs;
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    const int enable_fd = 1;
    (void)setsockopt(fd, SOL_CAN_RAW, CAN_RAW_FD_FRAMES, &enable_fd, sizeof enable_fd);
    // Frames carry the kernel's receive time; without it, the read time.
    (void)EnableArrivalStamps(fd, false);

    int ifindex = 0;
    vartel::CanBindStep failed = vartel::CanBindStep::kLookup;
    const int bound = vartel::BindCanSocket(fd, kInterface, ifindex, failed);
    if (bound < 0) {
        if (failed == vartel::CanBindStep::kLookup) {
            spdlog::error("Failed to find CAN interface can0: {}", -bound);
        } else {
            spdlog::error("Failed to bind CAN socket: {}", -bound);
        }
        close(fd);
        return kOpenFailed;
    }
    spdlog::info("Bound CAN socket");
    socket_fd = fd;
    return kOk;
}

int Vartel::Close() {
    // The descriptor leaves the object before it is closed, so every call
    // that reads socket_fd from here on fails with EBADF instead of reaching
    // whatever file reuses the number. shutdown() cannot wake a call already
    // inside read/write on this socket: CAN raw sockets do not implement it
    // (EOPNOTSUPP); the 1 ms receive timeout ends blocked reads instead.
    const int fd = __atomic_exchange_n(&socket_fd, -1, __ATOMIC_SEQ_CST);
    if (close(fd) < 0) {
        const int err = errno;
        // Put it back unless an Open (itself a breach of the contract) has
        // stored another descriptor meanwhile.
        int expected = -1;
        (void)__atomic_compare_exchange_n(&socket_fd, &expected, fd, false, __ATOMIC_SEQ_CST,
                                          __ATOMIC_SEQ_CST);
        spdlog::error("Failed to close CAN socket: {}", err);
        return -err;
    }
    spdlog::info("Closed CAN socket: {}", fd);
    return kOk;
}

int Vartel::SendMessage(const vartel_msg_t& msg, uint16_t dst_id) const {
    uint8_t frame[kCanFdFrameBytes];
    EncodeFrame(msg, dst_id, frame);
    if (write(socket_fd, frame, sizeof frame) < 0) {
        const int err = errno;
        spdlog::error("Failed to send CAN message: {}", err);
        return -err;
    }
    return kOk;
}

int Vartel::ReceiveMessage(vartel_msg_t& msg) const {
    FrameReader& reader = ThreadReader();
    const int n = reader.Read(socket_fd, 1);
    if (n > 0) {
        DecodeReceived(reader.frame(0), msg);
        return kOk;
    }
    return n == 0 ? kTimeout : ReadFailure(-n);
}

std::vector<vartel_msg_t> Vartel::ReceiveMessages(uint32_t max_count, uint32_t collect_ms) const {
    std::vector<vartel_msg_t> messages;
    vartel_msg_t work;
    std::memset(&work, 0, sizeof work);
    // The window runs on the steady clock, so a step of the wall clock can
    // neither stretch nor cut it. int64 nanoseconds hold every 32-bit window
    // (< 4.3e15 ns) without overflow.
    const int64_t deadline_ns = SteadyClockNs() + static_cast<int64_t>(collect_ms) * kNsPerMs;

    if (collect_ms == 0) {
        if (ReceiveMessage(work) == kOk) {
            messages.push_back(work);
        }
        return messages;
    }

    messages.reserve(max_count == 0 ? kInitialReserve : std::min(max_count, kInitialReserve));
    FrameReader& reader = ThreadReader();
    for (;;) {
        // Never take a frame from the socket that this call does not return.
        const std::size_t wanted =
            max_count == 0 ? reader.batch_frames() : max_count - messages.size();
        const int n = reader.Read(socket_fd, wanted);
        if (n < 0) {
            if (n != kTimeout) {
                (void)ReadFailure(-n);
                break;
            }
        }
        for (int i = 0; i < n; ++i) {
            // One working record for every frame: bytes a frame does not
            // carry keep what an earlier frame left there.
            DecodeReceived(reader.frame(static_cast<std::size_t>(i)), work);
            messages.push_back(work);
        }
        if (max_count != 0 && messages.size() >= max_count) {
            break;
        }
        if (SteadyClockNs() > deadline_ns) {
            break;
        }
    }
    return messages;
}

// ---------------------------------------------------------------------------
// Device commands.

int Vartel::Heartbeat() const { return SendMessage(BuildHeartbeat(), kVartelBroadcastNode); }

int Vartel::EStop(bool active) const {
    return SendMessage(BuildEStop(active), kVartelBroadcastNode);
}

int Vartel::StepperMove(uint8_t dst_id, uint8_t motor_id, float position, float max_velocity,
                        float max_acceleration, abs_or_rel_t abs_or_rel, bool save,
                        uint8_t uuid) const {
    return SendMessage(BuildStepperMove(motor_id, position, max_velocity, max_acceleration,
                                        abs_or_rel, save, uuid),
                       dst_id);
}

int Vartel::ServoMove(uint8_t dst_id, uint8_t motor_id, float position, float max_velocity,
                      float max_acceleration, abs_or_rel_t abs_or_rel, uint8_t uuid) const {
    return SendMessage(
        BuildServoMove(motor_id, position, max_velocity, max_acceleration, abs_or_rel, uuid),
        dst_id);
}

int Vartel::ServoAttach(uint8_t dst_id, uint8_t motor_id) const {
    return SendMessage(BuildServoAttach(motor_id), dst_id);
}

int Vartel::ServoDetach(uint8_t dst_id, uint8_t motor_id) const {
    return SendMessage(BuildServoDetach(motor_id), dst_id);
}

int Vartel::StepperHome(uint8_t dst_id, uint8_t motor_id, uint8_t uuid) const {
    return SendMessage(BuildStepperHome(motor_id, uuid), dst_id);
}

int Vartel::CfgWrite(uint8_t dst_id, const vartel_cmd_cfg_t& cfg, uint8_t uuid) const {
    return SendMessage(BuildCfgWrite(cfg, uuid), dst_id);
}

int Vartel::StepperCfgWrite(uint8_t dst_id, uint8_t motor_id, uint16_t microsteps,
                            float steps_per_revolution, float motor_max_velocity,
                            float motor_max_acceleration, float homing_velocity,
                            bool flip_limit_orientation, uint8_t uuid) const {
    return CfgWrite(dst_id,
                    MakeStepperCfg(motor_id, microsteps, steps_per_revolution, motor_max_velocity,
                                   motor_max_acceleration, homing_velocity, flip_limit_orientation),
                    uuid);
}

int Vartel::ServoCfgWrite(uint8_t dst_id, uint8_t motor_id, float min_position, float max_position,
                          float min_pwm_duration_us, float max_pwm_duration_us,
                          float motor_max_velocity, float motor_max_acceleration,
                          uint8_t uuid) const {
    return CfgWrite(dst_id,
                    MakeServoCfg(motor_id, min_position, max_position, min_pwm_duration_us,
                                 max_pwm_duration_us, motor_max_velocity, motor_max_acceleration),
                    uuid);
}

int Vartel::CfgRead(uint8_t dst_id, const vartel_cmd_cfg_t& cfg) const {
    return SendMessage(BuildCfgRead(cfg), dst_id);
}

int Vartel::StepperCfgRead(uint8_t dst_id, uint8_t motor_id) const {
    return CfgRead(dst_id, MakeCfgQuery(STEPPER, motor_id));
}

int Vartel::ServoCfgRead(uint8_t dst_id, uint8_t motor_id) const {
    return CfgRead(dst_id, MakeCfgQuery(SERVO, motor_id));
}

int Vartel::Delay(uint8_t dst_id, uint16_t delay, uint8_t uuid) const {
    return SendMessage(BuildDelay(delay, uuid), dst_id);
}

int Vartel::SendToFixedXYZ(uint8_t dst_id, uint8_t uuid) const {
    return SendMessage(BuildFixedXyz(uuid), dst_id);
}

int Vartel::GPIOWrite(uint8_t dst_id, uint8_t instance, uint16_t gpio_idx, bool state,
                      uint8_t uuid) const {
    return SendMessage(BuildGPIOWrite(instance, gpio_idx, state, uuid), dst_id);
}

int Vartel::ToneWrite(uint8_t dst_id, uint8_t instance, uint16_t frequency, uint16_t duration,
                      uint8_t uuid) const {
    return SendMessage(BuildToneWrite(instance, frequency, duration, uuid), dst_id);
}

int Vartel::AnalogOutWrite(uint8_t dst_id, uint8_t instance, uint16_t value_mv,
                           uint8_t uuid) const {
    return SendMessage(BuildAnalogOutWrite(instance, value_mv, uuid), dst_id);
}

int Vartel::LoadCellTare(uint8_t dst_id, uint8_t instance, uint8_t uuid) const {
    return SendMessage(BuildLoadCellTare(instance, uuid), dst_id);
}

int Vartel::RGBLEDWrite(uint8_t dst_id, uint8_t red, uint8_t green, uint8_t blue,
                        uint8_t uuid) const {
    return SendMessage(BuildRGBLEDWrite(red, green, blue, uuid), dst_id);
}

int Vartel::BootloaderCommand(uint8_t dst_id, vartel_bootloader_subcmd_t subcmd) const {
    return SendMessage(BuildBootloaderCommand(subcmd), dst_id);
}

int Vartel::BootloaderData(uint8_t dst_id, const vartel_cmd_bootloader_data_t& data) const {
    return SendMessage(BuildBootloaderData(data), dst_id);
}
