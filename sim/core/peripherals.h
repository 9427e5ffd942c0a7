// The outputs of a simulated node: GPIO instance 0 (pins 0-31, pin 31 also
// toggled as an input when configured), the tone output, analog outputs
// 0-1 and the RGB LED. Plain state: the node answers with frames.
//
// Time: `now_ns` on the caller's clock (core/sim_time.h), never decreasing.
// Not thread-safe; owned by a Node.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "core/sim_time.h"
#include "protocol/payloads.h"

namespace vsim {

constexpr unsigned kGpioPins = 32;  // instance 0 only
constexpr unsigned kAnalogOutputs = 2;
constexpr uint16_t kMaxAnalogMv = 5000;

class Peripherals {
public:
    // `node_id` only names the node in logs. `input_toggle_period_ns`: pin
    // 31 toggles this often; 0 = never.
    Peripherals(uint8_t node_id, int64_t input_toggle_period_ns);

    // Every output off; the input toggle counts from `now_ns`.
    void PowerOn(int64_t now_ns);

    // Each returns a ResultCode (core/result_codes.h).
    // kBadInstance, kBadArgument (pin >= kGpioPins) or kOk; `changed`: the
    // state word differs from before.
    int32_t WriteGpio(const vartel_cmd_gpio_write_t& write, bool& changed);
    // kBadInstance or kOk; 0 Hz or 0 ms turns the tone off.
    int32_t PlayTone(const vartel_cmd_tone_t& tone, int64_t now_ns);
    // kBadInstance or kBadArgument (above kMaxAnalogMv) or kOk.
    int32_t SetAnalog(const vartel_cmd_analog_out_t& analog);
    void SetLed(const vartel_cmd_rgb_led_t& led);

    // When the tone playing has reached its end at `now_ns`: turns it off
    // and returns its frequency (Hz).
    std::optional<double> EndTone(int64_t now_ns);
    // When the input toggle is due at `now_ns`: toggles pin 31, true.
    bool ToggleInput(int64_t now_ns);
    // Tone end or input toggle; kNever when neither is scheduled.
    int64_t NextDeadlineNs() const;

    uint32_t GpioState() const { return gpio_state_; }
    double ToneHz() const { return tone_hz_; }  // 0: silent

private:
    uint8_t node_id_;
    int64_t input_toggle_period_ns_;
    uint32_t gpio_state_ = 0;
    std::array<uint16_t, kAnalogOutputs> analog_mv_{};
    vartel_cmd_rgb_led_t led_{};
    double tone_hz_ = 0.0;
    int64_t tone_end_ns_ = kNever;
    int64_t next_input_toggle_ns_ = kNever;
};

}  // namespace vsim
