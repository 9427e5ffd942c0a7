/*
 * Keeps a node's output levels and two deadlines, the end of the tone and the next input toggle.
 * Commands that can be refused are checked before any state changes. NextDeadlineNs gives the
 * earlier deadline; EndTone and ToggleInput act on them and do nothing when called early. No
 * toggle is scheduled until PowerOn has run.
 */
#include "core/peripherals.h"

#include <algorithm>

#include "core/result_codes.h"
#include "core/sim_log.h"

namespace vsim {

Peripherals::Peripherals(uint8_t node_id, int64_t input_toggle_period_ns)
    : node_id_(node_id), input_toggle_period_ns_(input_toggle_period_ns) {}

void Peripherals::PowerOn(int64_t now_ns) {
    gpio_state_ = 0;
    analog_mv_.fill(0);
    led_ = vartel_cmd_rgb_led_t{};
    tone_hz_ = 0.0;
    tone_end_ns_ = kNever;
    next_input_toggle_ns_ = input_toggle_period_ns_ > 0 ? now_ns + input_toggle_period_ns_ : kNever;
}

int32_t Peripherals::WriteGpio(const vartel_cmd_gpio_write_t& write, bool& changed) {
    changed = false;
    if (write.instance != 0) {
        return kBadInstance;
    }
    const unsigned pin = write.gpio_idx;
    if (pin >= kGpioPins) {
        return kBadArgument;
    }
    const uint32_t before = gpio_state_;
    // The range check above keeps the shift below 32, where it is defined; pin 5 gives the mask
    // 0x20.
    const uint32_t bit = 1u << pin;
    gpio_state_ = write.state ? (gpio_state_ | bit) : (gpio_state_ & ~bit);
    log::info("node {}: gpio {} = {}", node_id_, pin, write.state ? 1 : 0);
    // Writing the level a pin already has still returns kOk, with `changed` false.
    changed = gpio_state_ != before;
    return kOk;
}

int32_t Peripherals::PlayTone(const vartel_cmd_tone_t& tone, int64_t now_ns) {
    if (tone.instance != 0) {
        return kBadInstance;
    }
    if (tone.frequency_hz == 0 || tone.duration_ms == 0) {
        tone_hz_ = 0.0;
        tone_end_ns_ = kNever;
        log::info("node {}: tone off", node_id_);
        return kOk;
    }
    tone_hz_ = tone.frequency_hz;
    // A new tone replaces the one playing, end time included. The cast comes before the
    // multiplication because 5000 ms is already 5,000,000,000 ns, more than 32 bits hold.
    tone_end_ns_ = now_ns + static_cast<int64_t>(tone.duration_ms) * kNsPerMs;
    log::info("node {}: tone {} Hz for {} ms", node_id_, +tone.frequency_hz, +tone.duration_ms);
    return kOk;
}

int32_t Peripherals::SetAnalog(const vartel_cmd_analog_out_t& analog) {
    if (analog.instance >= kAnalogOutputs) {
        return kBadInstance;
    }
    if (analog.value_mv > kMaxAnalogMv) {
        return kBadArgument;
    }
    analog_mv_[analog.instance] = analog.value_mv;
    log::info("node {}: analog out {} = {} mV", node_id_, analog.instance, +analog.value_mv);
    return kOk;
}

void Peripherals::SetLed(const vartel_cmd_rgb_led_t& led) {
    led_ = led;
    log::info("node {}: RGB LED #{:02X}{:02X}{:02X}", node_id_, led_.red, led_.green, led_.blue);
}

std::optional<double> Peripherals::EndTone(int64_t now_ns) {
    // With no tone playing the end is kNever, so this test covers silence too.
    if (now_ns < tone_end_ns_) {
        return std::nullopt;
    }
    log::info("node {}: tone of {} Hz ended", node_id_, tone_hz_);
    const double hz = tone_hz_;
    tone_hz_ = 0.0;
    tone_end_ns_ = kNever;
    return hz;
}

bool Peripherals::ToggleInput(int64_t now_ns) {
    if (now_ns < next_input_toggle_ns_) {
        return false;
    }
    // The toggled pin lives in the same word as the written ones, so WriteGpio can also change it.
    gpio_state_ ^= 1u << (kGpioPins - 1);
    next_input_toggle_ns_ += input_toggle_period_ns_;
    // After a late call the missed toggles are dropped, not replayed: with period 100, due at 100
    // and called at 350, the pin flips once and is next due at 450.
    if (next_input_toggle_ns_ <= now_ns) {
        next_input_toggle_ns_ = now_ns + input_toggle_period_ns_;
    }
    return true;
}

int64_t Peripherals::NextDeadlineNs() const {
    // kNever is INT64_MAX, so an idle deadline loses to a scheduled one.
    return std::min(tone_end_ns_, next_input_toggle_ns_);
}

}  // namespace vsim
