// Golden runs of the node model: fixed scripts of frames at fixed times go
// into a Node, and every frame it sends (with the time it was sent) is
// folded into a 64-bit digest. The digests below were taken from the model
// as it stands; a change in any frame byte, in the order of frames or in the
// order the model draws from its random generator changes them.
//
// A digest mismatch does not show what changed. To see it, run the test once
// before and once after the change with VSIM_GOLDEN_DUMP=DIR set: each run
// writes DIR/<script>.txt (one line per frame: time, identifier, data) and
// the two dumps can be compared with diff.
//
// The digests depend on the standard library's random distributions and on
// libm (sin, cos); they hold for the toolchain tools/build uses.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "core/bootloader.h"
#include "core/node.h"
#include "protocol/vartel_commands.h"

namespace vsim {
namespace {

constexpr int64_t kMs = kNsPerMs;

// Runs one node and folds everything it sends into a FNV-1a digest.
class Recorder {
public:
    Recorder(const char* name, uint8_t id, const NodeOptions& options, uint64_t seed)
        : node_(id, options, seed, now_ns_), id_(id) {
        if (const char* dir = std::getenv("VSIM_GOLDEN_DUMP")) {
            dump_ = std::fopen((std::string(dir) + "/" + name + ".txt").c_str(), "w");
        }
    }
    ~Recorder() {
        if (dump_ != nullptr) {
            std::fclose(dump_);
        }
    }
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // Advances the node to `now + step_ns`, waking at each of its deadlines
    // as the program's loop does, then hands it `msg`.
    void Send(int64_t step_ns, const vartel_msg_t& msg) {
        RunFor(step_ns);
        std::vector<vartel_msg_t> out;
        node_.OnMessage(msg, now_ns_, out);
        Fold(out);
    }
    void RunFor(int64_t step_ns) {
        const int64_t until_ns = now_ns_ + step_ns;
        std::vector<vartel_msg_t> out;
        for (;;) {
            const int64_t next_ns = node_.NextDeadlineNs();
            if (next_ns > until_ns) {
                break;
            }
            now_ns_ = std::max(now_ns_, next_ns);
            node_.Advance(now_ns_, out);
            Fold(out);
            out.clear();
        }
        now_ns_ = until_ns;
        node_.Advance(now_ns_, out);
        Fold(out);
    }
    uint64_t Digest() const { return digest_; }
    std::size_t Frames() const { return frames_; }

private:
    void Mix(const void* data, std::size_t size) {
        const auto* bytes = static_cast<const uint8_t*>(data);
        for (std::size_t i = 0; i < size; ++i) {
            digest_ = (digest_ ^ bytes[i]) * 0x100000001b3ull;
        }
    }
    void Fold(const std::vector<vartel_msg_t>& out) {
        for (const vartel_msg_t& msg : out) {
            uint8_t frame[kCanFdFrameBytes];
            EncodeFrame(msg, id_, frame);
            Mix(&now_ns_, sizeof now_ns_);
            Mix(frame, sizeof frame);
            ++frames_;
            if (dump_ != nullptr) {
                std::fprintf(dump_, "%" PRId64 " %02x%02x%02x%02x", now_ns_, frame[0], frame[1],
                             frame[2], frame[3]);
                for (std::size_t i = kCanFrameDataOffset; i < sizeof frame; ++i) {
                    std::fprintf(dump_, " %02x", frame[i]);
                }
                std::fputc('\n', dump_);
            }
        }
    }

    int64_t now_ns_ = 3600 * 1000 * kMs;
    Node node_;
    uint8_t id_;
    uint64_t digest_ = 0xcbf29ce484222325ull;
    std::size_t frames_ = 0;
    std::FILE* dump_ = nullptr;
};

NodeOptions BusyOptions() {
    NodeOptions o;  // every sensor at its default rate
    o.input_toggle_period_ns = 700 * kMs;
    o.audio_period_ns = 1500 * kMs;
    o.park_rev = {1.5, -2.0, 0.25};
    o.nack_block = 2;
    return o;
}

vartel_msg_t Data(const vartel_cmd_bootloader_data_t& block) { return BuildBootloaderData(block); }

// Every command kind once or more, in an order that reaches the queue's
// waiting rules, the emergency stop in motion, a saved position across a
// firmware update and reboot, and the sensors in between.
void WalkThrough(Recorder& r) {
    r.Send(0, BuildHeartbeat());
    r.Send(10 * kMs, BuildCfgWrite(MakeStepperCfg(0, 8, 400, 12, 60, 3, false), 1));
    r.Send(0, BuildCfgWrite(MakeStepperCfg(2, 32, 200, 6, 30, 0, true), 2));
    r.Send(0, BuildCfgWrite(MakeServoCfg(1, -45, 45, 900, 2100, 90, 400), 3));
    r.Send(0, BuildCfgRead(MakeCfgQuery(STEPPER, 0)));
    r.Send(0, BuildCfgRead(MakeCfgQuery(SERVO, 1)));
    r.Send(0, BuildCfgRead(MakeCfgQuery(SERVO, 3)));
    r.Send(5 * kMs, BuildStepperHome(0, 4));
    r.Send(0, BuildStepperHome(2, 5));
    r.Send(0, BuildStepperMove(0, 3.25f, 8, 40, ABSOLUTE, true, 6));
    r.Send(0, BuildDelay(250, 7));
    r.Send(0, BuildStepperMove(1, -1.5f, 0, 0, RELATIVE, false, 8));
    r.Send(0, BuildServoAttach(1));
    r.Send(0, BuildServoMove(1, 80, 60, 200, ABSOLUTE, 9));   // clamped to 45
    r.Send(0, BuildServoMove(0, 10, 60, 200, ABSOLUTE, 10));  // detached
    r.Send(0, BuildFixedXyz(11));
    r.Send(0, BuildStepperMove(2, 0.75f, 2, 5, RELATIVE, false, 12));
    r.Send(1200 * kMs, BuildServoDetach(1));
    r.Send(0, BuildServoAttach(1));
    r.Send(0, BuildServoMove(1, -30, 0, 50, RELATIVE, 13));
    r.Send(400 * kMs, BuildEStop(true));
    r.Send(0, BuildStepperMove(0, 1, 1, 1, ABSOLUTE, false, 14));
    r.Send(0, BuildStepperHome(1, 15));
    r.Send(0, BuildFixedXyz(16));
    r.Send(0, BuildDelay(5, 17));
    r.Send(0, BuildServoAttach(2));
    r.Send(300 * kMs, BuildEStop(false));
    r.Send(0, BuildEStop(false));
    r.Send(0, BuildStepperMove(1, 2, 4, 20, ABSOLUTE, false, 18));
    r.Send(0, BuildStepperMove(0, 3.25f, 8, 40, ABSOLUTE, true, 19));
    r.Send(0, BuildServoMove(2, 170, 30, 90, ABSOLUTE, 20));
    r.Send(3000 * kMs, BuildGPIOWrite(0, 5, true, 21));
    r.Send(0, BuildGPIOWrite(0, 5, true, 22));
    r.Send(0, BuildGPIOWrite(0, 40, true, 23));
    r.Send(0, BuildGPIOWrite(1, 5, true, 24));
    r.Send(0, BuildAnalogOutWrite(1, 3300, 25));
    r.Send(0, BuildAnalogOutWrite(2, 100, 26));
    r.Send(0, BuildRGBLEDWrite(10, 20, 30, 27));
    r.Send(0, BuildLoadCellTare(0, 28));
    r.Send(0, BuildLoadCellTare(1, 29));
    r.Send(0, BuildToneWrite(0, 2200, 150, 30));
    r.Send(50 * kMs, BuildToneWrite(0, 0, 150, 31));
    r.Send(0, BuildToneWrite(0, 440, 90, 32));
    r.Send(0, BuildToneWrite(1, 440, 90, 33));
    r.Send(2500 * kMs, BuildHeartbeat());

    // Firmware update with one injected refusal, then reboot.
    const auto image = [] {
        std::vector<uint8_t> bytes(150);
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            bytes[i] = static_cast<uint8_t>(i * 13 + 1);
        }
        return bytes;
    }();
    const auto blocks = BuildImageBlocks(FirmwareVersion{2, 0, 1}, image);
    r.Send(0, BuildBootloaderCommand(VERSION));
    r.Send(0, BuildBootloaderCommand(FINALIZE));
    r.Send(0, BuildBootloaderCommand(START));
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        r.Send(3 * kMs, Data(blocks[i]));
        if (i == 2) {
            r.Send(0, Data(blocks[i]));  // the retry after the injected NACK
        }
    }
    r.Send(0, BuildBootloaderCommand(END));
    r.Send(0, BuildBootloaderCommand(FINALIZE));
    r.Send(0, BuildStepperMove(1, 5, 1, 1, ABSOLUTE, false, 34));
    r.Send(0, BuildBootloaderCommand(REBOOT));
    r.Send(100 * kMs, BuildHeartbeat());  // offline
    r.Send(400 * kMs, BuildBootloaderCommand(VERSION));
    r.Send(0, BuildHeartbeat());
    r.Send(0, BuildStepperMove(0, 0, 8, 40, RELATIVE, false, 35));
    r.Send(0, BuildServoMove(0, 10, 60, 200, ABSOLUTE, 36));  // detached again
    r.RunFor(10000 * kMs);
}

// Random commands with random arguments at random times: reaches
// combinations no hand-written script does (queue full, estop mid-homing,
// detach mid-move, odd configurations).
void RandomCommands(Recorder& r) {
    std::mt19937_64 gen(20240611);
    auto pick = [&gen](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(gen); };
    auto real = [&gen](double lo, double hi) {
        return static_cast<float>(std::uniform_real_distribution<double>(lo, hi)(gen));
    };
    auto motor = [&] { return static_cast<uint8_t>(pick(0, 9) == 0 ? 3 : pick(0, 2)); };
    auto mode = [&] { return pick(0, 1) == 0 ? ABSOLUTE : RELATIVE; };
    for (int i = 0; i < 3000; ++i) {
        const auto tag = static_cast<uint8_t>(i);
        const int64_t step_ns = pick(0, 3) == 0 ? 0 : pick(1, 400) * kMs;
        vartel_msg_t msg;
        switch (pick(0, 19)) {
            case 0:
            case 1:
            case 2:
                msg = BuildStepperMove(motor(), real(-20, 20), real(-1, 15), real(-5, 80), mode(),
                                       pick(0, 5) == 0, tag);
                break;
            case 3:
            case 4:
                msg = BuildServoMove(motor(), real(-30, 210), real(-10, 300), real(-10, 900),
                                     mode(), tag);
                break;
            case 5:
                msg = BuildServoAttach(motor());
                break;
            case 6:
                msg = BuildServoDetach(motor());
                break;
            case 7:
                msg = BuildStepperHome(motor(), tag);
                break;
            case 8:
                msg = BuildDelay(static_cast<uint16_t>(pick(0, 600)), tag);
                break;
            case 9:
                msg = BuildFixedXyz(tag);
                break;
            case 10:
                msg = BuildEStop(pick(0, 2) != 0);
                break;
            case 11:
                msg = BuildCfgWrite(
                    MakeStepperCfg(motor(), static_cast<uint16_t>(pick(0, 64)), real(0, 400),
                                   real(-2, 20), real(-5, 100), real(-1, 5), pick(0, 1) == 0),
                    tag);
                break;
            case 12:
                msg = BuildCfgWrite(MakeServoCfg(motor(), real(-90, 90), real(-90, 270), 1000, 2000,
                                                 real(-10, 400), real(-10, 1000)),
                                    tag);
                break;
            case 13:
                msg = BuildCfgRead(MakeCfgQuery(pick(0, 1) == 0 ? STEPPER : SERVO, motor()));
                break;
            case 14:
                msg = BuildGPIOWrite(static_cast<uint8_t>(pick(0, 8) == 0),
                                     static_cast<uint16_t>(pick(0, 33)), pick(0, 1) == 0, tag);
                break;
            case 15:
                msg = BuildToneWrite(static_cast<uint8_t>(pick(0, 8) == 0),
                                     static_cast<uint16_t>(pick(0, 7999)),
                                     static_cast<uint16_t>(pick(0, 500)), tag);
                break;
            case 16:
                msg = BuildAnalogOutWrite(static_cast<uint8_t>(pick(0, 2)),
                                          static_cast<uint16_t>(pick(0, 5200)), tag);
                break;
            case 17:
                msg = BuildLoadCellTare(static_cast<uint8_t>(pick(0, 8) == 0), tag);
                break;
            case 18:
                msg = BuildRGBLEDWrite(static_cast<uint8_t>(pick(0, 255)), 0, 0, tag);
                break;
            default:
                msg = pick(0, 30) == 0 ? BuildBootloaderCommand(REBOOT) : BuildHeartbeat();
                break;
        }
        r.Send(step_ns, msg);
    }
    r.RunFor(5000 * kMs);
}

struct GoldenCase {
    const char* name;
    std::function<NodeOptions()> options;
    std::function<void(Recorder&)> script;
    uint64_t digest;
    std::size_t frames;
};

const GoldenCase kGoldenCases[] = {
    {"walk_through", BusyOptions, WalkThrough, 0x6e1fc24fe9c26cc7ull, 366},
    {"random_commands", BusyOptions, RandomCommands, 0x753304dd32bfea24ull, 12594},
};

void PrintTo(const GoldenCase& c, std::ostream* os) { *os << c.name; }

class GoldenTest : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(GoldenTest, FramesOutMatchTheRecordedRun) {
    const GoldenCase& c = GetParam();
    Recorder r(c.name, 6, c.options(), 42);
    c.script(r);
    EXPECT_EQ(r.Frames(), c.frames);
    EXPECT_EQ(r.Digest(), c.digest) << std::hex << "0x" << r.Digest();
}

INSTANTIATE_TEST_SUITE_P(Scripts, GoldenTest, ::testing::ValuesIn(kGoldenCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vsim
