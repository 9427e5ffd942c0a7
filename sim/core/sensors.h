// The inputs of a simulated node: pressure, temperature/humidity and load
// cell readings on their periods, doors and the external button changing
// at random, and the audio magnitude stream. Values and changes come from
// one generator seeded at construction: the same seed and the same calls
// at the same times give the same frames.
//
// Frames go to `out` with the node's id (core/node_frame.h). Time:
// `now_ns` on the caller's clock (core/sim_time.h), never decreasing.
// Not thread-safe; owned by a Node.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "core/sim_time.h"
#include "protocol/vartel_msg.h"

namespace vsim {

struct SensorOptions {
    int64_t pressure_period_ns = 1000 * kNsPerMs;     // 0 = never
    int64_t temp_hum_period_ns = 2000 * kNsPerMs;     // 0 = never
    int64_t load_cell_period_ns = 500 * kNsPerMs;     // 0 = never
    int64_t door_mean_interval_ns = 4000 * kNsPerMs;  // 0 = never
    int64_t audio_period_ns = 0;                      // 0 = only after a tone
    unsigned audio_blocks = 4;                        // CONT frames per stream
};

class Sensors {
public:
    // Draws the first door change; readings start with PowerOn. Slow drifts
    // count from `now_ns`. Doors start closed, the button released.
    Sensors(uint8_t node_id, const SensorOptions& options, uint64_t seed, int64_t now_ns);

    // Periodic readings count from `now_ns`; the tare is cleared. Doors,
    // their next change and stream ids go on.
    void PowerOn(int64_t now_ns);

    // Sends the readings and door changes due at `now_ns`; a periodic audio
    // stream peaks at `tone_hz` (0: silence).
    void Run(int64_t now_ns, double tone_hz, std::vector<vartel_msg_t>& out);
    // Earliest periodic reading or door change; kNever when none.
    int64_t NextDeadlineNs() const;

    // LOAD_CELL_TARE: kBadInstance, or kOk with a LOAD_CELL_READ sent.
    int32_t Tare(const vartel_cmd_load_cell_tare_t& tare, int64_t now_ns,
                 std::vector<vartel_msg_t>& out);
    // BEGIN, audio_blocks CONT frames of 16 bins over 0-8 kHz, END.
    void SendAudioStream(double tone_hz, std::vector<vartel_msg_t>& out);

    const vartel_cmd_door_closed_t& Doors() const { return doors_; }

private:
    struct Periodic {
        int64_t period_ns = 0;
        int64_t next_ns = kNever;
    };

    double Noise(double amplitude);
    double LoadCellRawMv(int64_t now_ns);
    void SendLoadCell(int64_t now_ns, std::vector<vartel_msg_t>& out);
    int64_t NextDoorChange(int64_t now_ns);

    uint8_t node_id_;
    SensorOptions options_;
    std::mt19937_64 rng_;
    int64_t started_ns_;
    double load_tare_mv_ = 0.0;
    vartel_cmd_door_closed_t doors_{};
    int64_t next_door_ns_ = kNever;
    Periodic pressure_, temp_hum_, load_cell_, audio_;
    uint32_t next_stream_id_ = 1;
};

}  // namespace vsim
