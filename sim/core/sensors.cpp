/*
 * Produces a node's sensor frames from slow sine drifts plus random noise, and keeps the schedule
 * of when each is due. PowerOn arms the periodic readings, Run sends what has come due and moves
 * its deadline on, and NextDeadlineNs tells when Run next has work. Tare and SendAudioStream push
 * frames at once, outside that schedule. All randomness is drawn from rng_, so the order of draws
 * matters: adding or moving one changes the later values for the same seed.
 */
#include "core/sensors.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "core/node_frame.h"
#include "core/result_codes.h"
#include "core/sim_log.h"

namespace vsim {
namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr double kAudioBandHz = 8000.0;
constexpr unsigned kBinsPerBlock = 16;

}  // namespace

Sensors::Sensors(uint8_t node_id, const SensorOptions& options, uint64_t seed, int64_t now_ns)
    : node_id_(node_id), options_(options), rng_(seed), started_ns_(now_ns) {
    doors_.door1 = 1;
    doors_.door2 = 1;
    doors_.door3 = 1;
    // Uses rng_ and options_, both set in the initializer list; this is the generator's first draw
    // unless door changes are off.
    next_door_ns_ = NextDoorChange(now_ns);
}

void Sensors::PowerOn(int64_t now_ns) {
    load_tare_mv_ = 0.0;
    // Overwrites any pending deadline, so a reading due before the restart is not sent late. A
    // period of 0 leaves kNever, which NextDeadlineNs passes over.
    auto arm = [now_ns](Periodic& p, int64_t period_ns) {
        p.period_ns = period_ns;
        p.next_ns = period_ns > 0 ? now_ns + period_ns : kNever;
    };
    arm(pressure_, options_.pressure_period_ns);
    arm(temp_hum_, options_.temp_hum_period_ns);
    arm(load_cell_, options_.load_cell_period_ns);
    arm(audio_, options_.audio_period_ns);
}

double Sensors::Noise(double amplitude) {
    std::uniform_real_distribution<double> d(-amplitude, amplitude);
    return d(rng_);
}

double Sensors::LoadCellRawMv(int64_t now_ns) {
    const double t_s = static_cast<double>(now_ns - started_ns_) / kNsPerS;
    // Swings between 1.4 and 2.2 mV every 20 s, before noise; 5 s after construction the sine is
    // at its top, 2.2 mV.
    return 1.8 + 0.4 * std::sin(kTwoPi * t_s / 20.0) + Noise(0.003);
}

int64_t Sensors::NextDoorChange(int64_t now_ns) {
    // Returning here also keeps a zero mean out of the division below.
    if (options_.door_mean_interval_ns <= 0) {
        return kNever;
    }
    std::exponential_distribution<double> d(1.0 /
                                            static_cast<double>(options_.door_mean_interval_ns));
    // The exponential draw has the configured mean but can be close to zero; the floor of 1 ms
    // keeps the next change after `now_ns`. A draw of 300,000 ns becomes 1,000,000.
    return now_ns + std::max<int64_t>(kNsPerMs, static_cast<int64_t>(d(rng_)));
}

void Sensors::Run(int64_t now_ns, double tone_hz, std::vector<vartel_msg_t>& out) {
    // Sends at most one reading per call. Adding the period to the old deadline avoids drift; when
    // that is still not in the future, the schedule restarts from `now_ns` and the missed readings
    // are skipped.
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
    // Counted from construction, not from PowerOn, so the curves run on without a jump across a
    // restart.
    const double t_s = static_cast<double>(now_ns - started_ns_) / kNsPerS;
    if (due(pressure_)) {
        vartel_msg_t msg = NodeFrame(node_id_, PRESSURE_READ);
        const double pa = 101325.0 + 250.0 * std::sin(kTwoPi * t_s / 60.0) + Noise(20.0);
        // Drift and noise keep the value between 101055 and 101595, so the conversion to unsigned
        // never sees a negative.
        msg.pressure_read.pressure = static_cast<uint32_t>(std::lround(pa));
        out.push_back(msg);
    }
    if (due(temp_hum_)) {
        vartel_msg_t msg = NodeFrame(node_id_, TEMP_HUM_READ);
        // Both values are scaled by 100 and stay within 16 bits: about 2295 to 2405 here and 4270
        // to 4730 for the humidity.
        const double centi_c = 2350.0 + 50.0 * std::sin(kTwoPi * t_s / 300.0) + Noise(5.0);
        const double centi_rh = 4500.0 + 200.0 * std::cos(kTwoPi * t_s / 300.0) + Noise(30.0);
        msg.temp_hum_read.temperature = static_cast<uint16_t>(std::lround(centi_c));
        msg.temp_hum_read.humidity = static_cast<uint16_t>(std::lround(centi_rh));
        out.push_back(msg);
    }
    if (due(load_cell_)) {
        SendLoadCell(now_ns, out);
    }
    if (due(audio_)) {
        SendAudioStream(tone_hz, out);
    }
    if (now_ns >= next_door_ns_) {
        // One input flips per change, each of the four equally likely; the frame then carries the
        // state of all of them.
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
        log::info("node {}: doors {}{}{} button {}", node_id_, +doors_.door1, +doors_.door2,
                  +doors_.door3, +doors_.ext_button);
        vartel_msg_t msg = NodeFrame(node_id_, DOOR_SENSOR);
        msg.doors = doors_;
        out.push_back(msg);
        next_door_ns_ = NextDoorChange(now_ns);
    }
}

int64_t Sensors::NextDeadlineNs() const {
    return std::min(
        {next_door_ns_, pressure_.next_ns, temp_hum_.next_ns, load_cell_.next_ns, audio_.next_ns});
}

int32_t Sensors::Tare(const vartel_cmd_load_cell_tare_t& tare, int64_t now_ns,
                      std::vector<vartel_msg_t>& out) {
    if (tare.instance != 0) {
        return kBadInstance;
    }
    // The reply below samples the cell again with fresh noise, so it reads near zero, within 0.006
    // mV, rather than exactly zero.
    load_tare_mv_ = LoadCellRawMv(now_ns);
    log::info("node {}: load cell tared at {:.4f} mV", node_id_, load_tare_mv_);
    SendLoadCell(now_ns, out);
    return kOk;
}

void Sensors::SendLoadCell(int64_t now_ns, std::vector<vartel_msg_t>& out) {
    vartel_msg_t msg = NodeFrame(node_id_, LOAD_CELL_READ);
    msg.load_cell_read.instance = 0;
    msg.load_cell_read.load_mv = static_cast<float>(LoadCellRawMv(now_ns) - load_tare_mv_);
    out.push_back(msg);
}

void Sensors::SendAudioStream(double tone_hz, std::vector<vartel_msg_t>& out) {
    // BEGIN and END carry this id. None is set in the CONT frames, so their place between the two
    // ties them to the stream.
    const uint32_t stream_id = next_stream_id_++;
    const unsigned bins = options_.audio_blocks * kBinsPerBlock;
    const double bin_hz = kAudioBandHz / bins;
    // With 4 blocks there are 64 bins of 125 Hz, and a 1000 Hz tone peaks in bin 8. Silence uses
    // -10 because -1 would make bin 0 the peak's upper neighbour and raise it.
    const long peak = tone_hz > 0.0 ? static_cast<long>(tone_hz / bin_hz) : -10;

    vartel_msg_t begin = NodeFrame(node_id_, AUDIO_MAGNITUDE_DATA_BEGIN);
    begin.audio_data_cmd.stream_id = stream_id;
    out.push_back(begin);
    for (unsigned b = 0; b < options_.audio_blocks; ++b) {
        vartel_cmd_audio_data_t block{};
        for (unsigned i = 0; i < kBinsPerBlock; ++i) {
            const long k = static_cast<long>(b * kBinsPerBlock + i);
            // The background falls with frequency, from 0.17 in bin 0 to 0.03 in bin 14; the
            // absolute value lets noise only add to it.
            double mag = 0.02 + 0.15 / static_cast<double>(1 + k) + std::fabs(Noise(0.005));
            if (k == peak) {
                mag += 1.0;
            } else if (k == peak - 1 || k == peak + 1) {
                mag += 0.3;
            }
            block.magnitudes[i] = static_cast<float>(mag);
        }
        vartel_msg_t cont = NodeFrame(node_id_, AUDIO_MAGNITUDE_DATA_CONT);
        std::memcpy(cont.payload, &block, sizeof block);
        out.push_back(cont);
    }
    vartel_msg_t end = NodeFrame(node_id_, AUDIO_MAGNITUDE_DATA_END);
    end.audio_data_cmd.stream_id = stream_id;
    out.push_back(end);
    log::info("node {}: audio stream {}: {} bins of {:.1f} Hz{}", node_id_, stream_id, bins, bin_hz,
              tone_hz > 0.0 ? fmt::format(", peak at {:.0f} Hz", tone_hz) : std::string());
}

}  // namespace vsim
