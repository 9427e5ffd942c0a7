/*
 * Drives the node model and the fleet around it with built command frames on a simulated clock,
 * and checks the frames that come back. The single-node tests go through a harness that owns the
 * clock: a command is handed over at the present time, then time is advanced from deadline to
 * deadline, and the answers are filtered by type and compared with hand-worked times and
 * positions. The fleet tests pass explicit times instead and look at routing, silence, dropped and
 * delayed frames. No real time passes, so results depend on the given times and seeds alone.
 */
#include "core/node.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

#include "core/fleet.h"
#include "core/result_codes.h"
#include "protocol/vartel_commands.h"

namespace vsim {
namespace {

constexpr int64_t kMs = kNsPerMs;
constexpr uint8_t kNodeId = 4;

// Turns off the periodic sensor frames and the random door events, because several tests count
// whatever the node sends, unfiltered. The 100 ms reboot is the figure the reboot test waits for,
// so the two must change together.
NodeOptions QuietOptions() {
    NodeOptions o;
    o.pressure_period_ns = o.temp_hum_period_ns = o.load_cell_period_ns = 0;
    o.door_mean_interval_ns = 0;
    o.reboot_ns = 100 * kMs;
    return o;
}

// Copies the matching frames in the order they were sent, so front() and back() of the result are
// the earliest and the latest of that type.
std::vector<vartel_msg_t> OfType(const std::vector<vartel_msg_t>& frames, vartel_cmd_type_t type) {
    std::vector<vartel_msg_t> result;
    for (const auto& f : frames) {
        if (f.type == type) {
            result.push_back(f);
        }
    }
    return result;
}

// A node on a simulated clock: frames in at `now`, time advanced in the
// steps the node itself asks for (its deadlines), everything sent kept.
struct NodeHarness {
    // Must stay declared above `node`: members are initialised in declaration order and the node's
    // initialiser reads `now`.
    int64_t now = 1000 * kMs;
    Node node{kNodeId, QuietOptions(), 7, now};

    // Collects across calls, while Send and RunUntil return just the frames of their own call.
    // Tests that need the first status of a move look here, since that status comes with the
    // command and not with the later run.
    std::vector<vartel_msg_t> sent;  // everything the node sent so far

    // Leaves the clock alone, so several commands in a row all arrive at the same instant.
    std::vector<vartel_msg_t> Send(const vartel_msg_t& msg) {
        std::vector<vartel_msg_t> out;
        node.OnMessage(msg, now, out);
        sent.insert(sent.end(), out.begin(), out.end());
        return out;
    }
    // Runs the node until `until_ns`, waking at each deadline as the
    // program's loop does.
    std::vector<vartel_msg_t> RunUntil(int64_t until_ns) {
        // `until_ns` must not lie before `now`, since the clock is set to it at the end. The loop
        // ends because Advance moves the next deadline on; a node that kept returning a deadline
        // already served would spin here forever.
        std::vector<vartel_msg_t> out;
        for (;;) {
            // A deadline exactly at `until_ns` is still served, which lets a test run to 299 ms,
            // see nothing, then run to 300 ms and see the event.
            const int64_t next = node.NextDeadlineNs();
            if (next > until_ns) {
                break;
            }
            // A deadline may already have passed; max() keeps the clock from running backwards in
            // that case.
            now = std::max(now, next);
            node.Advance(now, out);
        }
        now = until_ns;
        node.Advance(now, out);
        sent.insert(sent.end(), out.begin(), out.end());
        return out;
    }
    // Expects exactly one ACK, so it suits commands that are answered with one. EXPECT is used
    // because ASSERT cannot return from a function with a result; the check for empty then keeps
    // acks[0] from being read, and -1 stands for "no answer".
    int32_t AckOf(const vartel_msg_t& msg) {
        const auto acks = OfType(Send(msg), ACKNOWLEDGE);
        EXPECT_EQ(acks.size(), 1u);
        if (acks.empty()) {
            return -1;
        }
        EXPECT_EQ(acks[0].uuid, msg.uuid) << "the ACK carries the command's tag";
        return acks[0].ack.error;
    }
    // Sets up motor 0 with 16 microsteps and 200 steps, 3200 per revolution, which is where the
    // 1.0 / 3200 position tolerance in the tests below comes from. High limits here let a move's
    // own limits decide; low ones make the motor the bottleneck.
    void Configure(float vmax, float amax) {
        EXPECT_EQ(AckOf(BuildCfgWrite(MakeStepperCfg(0, 16, 200, vmax, amax, 2.0f, false), 1)),
                  kOk);
    }
};

// Inherits the harness, so each TEST_F starts with a fresh node and clock and can call Send, AckOf
// and RunUntil directly.
class NodeTest : public ::testing::Test, public NodeHarness {};

// `setup` may be null; a std::function made from nullptr is empty and is tested before the call.
// `command` builds the frame on demand, after the setup has run.
struct AckCase {
    const char* name;
    std::function<void(NodeHarness&)> setup;
    std::function<vartel_msg_t()> command;
    int32_t error;
};

// The tags of the tested commands run from 11 to 30 and differ from the 1 used in setups, so an
// answer to the wrong command shows up as a tag mismatch. In move_without_any_limit both the
// motor's configuration and the move give 0 for speed and acceleration, which leaves nothing to
// plan with.
const AckCase kAckCases[] = {
    {"stepper_move", nullptr, [] { return BuildStepperMove(0, 1, 1, 1, ABSOLUTE, false, 11); },
     kOk},
    {"stepper_index_3", nullptr, [] { return BuildStepperMove(3, 1, 1, 1, ABSOLUTE, false, 12); },
     kMotorIndex},
    {"home_index_5", nullptr, [] { return BuildStepperHome(5, 13); }, kMotorIndex},
    {"cfg_write_index_3", nullptr,
     [] { return BuildCfgWrite(MakeServoCfg(3, 0, 90, 1000, 2000, 10, 10), 14); }, kMotorIndex},
    {"move_during_estop", [](NodeHarness& t) { t.Send(BuildEStop(true)); },
     [] { return BuildStepperMove(0, 1, 1, 1, ABSOLUTE, false, 15); }, kEstopActive},
    {"home_during_estop", [](NodeHarness& t) { t.Send(BuildEStop(true)); },
     [] { return BuildStepperHome(1, 16); }, kEstopActive},
    {"move_after_estop_release",
     [](NodeHarness& t) {
         // Both frames are needed: the stop makes moves refused, and the release has to lift that
         // again for the expected kOk.
         t.Send(BuildEStop(true));
         t.Send(BuildEStop(false));
     },
     [] { return BuildStepperMove(0, 1, 1, 1, ABSOLUTE, false, 17); }, kOk},
    {"servo_move_detached", nullptr, [] { return BuildServoMove(1, 45, 10, 10, ABSOLUTE, 18); },
     kServoDetached},
    {"servo_move_attached", [](NodeHarness& t) { t.Send(BuildServoAttach(1)); },
     [] { return BuildServoMove(1, 45, 10, 10, ABSOLUTE, 19); }, kOk},
    {"servo_move_after_detach",
     [](NodeHarness& t) {
         // Attaching first makes this differ from servo_move_detached: the refusal has to come
         // from the detach and not from the power-on state.
         t.Send(BuildServoAttach(1));
         t.Send(BuildServoDetach(1));
     },
     [] { return BuildServoMove(1, 45, 10, 10, ABSOLUTE, 20); }, kServoDetached},
    {"move_to_nan", nullptr,
     [] { return BuildStepperMove(0, std::nanf(""), 1, 1, ABSOLUTE, false, 21); }, kBadArgument},
    {"move_without_any_limit",
     [](NodeHarness& t) { t.Send(BuildCfgWrite(MakeStepperCfg(0, 16, 200, 0, 0, 1, false), 1)); },
     [] { return BuildStepperMove(0, 1, 0, 0, ABSOLUTE, false, 22); }, kBadArgument},
    {"queue_full",
     [](NodeHarness& t) {
         // The clock stands still during the setup, so the first move cannot finish and free a
         // place. With 17 moves taken, the tested command is the 18th.
         for (std::size_t i = 0; i < kMotionQueueDepth + 1; ++i) {  // 1 runs, 16 wait
             t.Send(BuildStepperMove(0, 1, 1, 1, RELATIVE, false, 1));
         }
     },
     [] { return BuildStepperMove(0, 1, 1, 1, RELATIVE, false, 23); }, kQueueFull},
    {"gpio_instance_1", nullptr, [] { return BuildGPIOWrite(1, 0, true, 24); }, kBadInstance},
    {"gpio_pin_32", nullptr, [] { return BuildGPIOWrite(0, 32, true, 25); }, kBadArgument},
    {"analog_above_5v", nullptr, [] { return BuildAnalogOutWrite(0, 5001, 26); }, kBadArgument},
    {"tare_instance_2", nullptr, [] { return BuildLoadCellTare(2, 27); }, kBadInstance},
    {"rgb", nullptr, [] { return BuildRGBLEDWrite(1, 2, 3, 28); }, kOk},
    {"delay", nullptr, [] { return BuildDelay(10, 29); }, kOk},
    {"fixed_xyz_during_estop", [](NodeHarness& t) { t.Send(BuildEStop(true)); },
     [] { return BuildFixedXyz(30); }, kEstopActive},
};

class AckCaseTest : public ::testing::TestWithParam<AckCase> {};

// Builds its own harness per case, as the parameterised fixture does not inherit one. The name
// printed on a mismatch is that of the expected code, not of the one received.
TEST_P(AckCaseTest, AnsweredWithTagAndCode) {
    const AckCase& c = GetParam();
    NodeHarness h;
    if (c.setup) {
        c.setup(h);
    }
    EXPECT_EQ(h.AckOf(c.command()), c.error) << ResultName(c.error);
}

INSTANTIATE_TEST_SUITE_P(Cases, AckCaseTest, ::testing::ValuesIn(kAckCases),
                         [](const ::testing::TestParamInfo<AckCase>& info) {
                             // GoogleTest accepts letters, digits and underscores in these names
                             // and needs them unique within the suite, so a new case name has to
                             // keep to that.
                             return std::string(info.param.name);
                         });

// Writes a servo configuration and reads it back, then reads the stepper with the same index to
// show that the two kinds are stored apart.
TEST_F(NodeTest, CfgReadReturnsWhatWasWritten) {
    const vartel_cmd_cfg_t written = MakeServoCfg(2, -30, 60, 900, 2100, 90, 300);
    ASSERT_EQ(AckOf(BuildCfgWrite(written, 40)), kOk);
    vartel_msg_t read = BuildCfgRead(MakeCfgQuery(SERVO, 2));
    // BuildCfgRead takes no tag, so it is set by hand to check that the reply carries it.
    read.uuid = 41;
    const auto replies = OfType(Send(read), CFG_RESPONSE);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].uuid, 41);
    // Compares the whole structure byte for byte, so the node has to return it unchanged,
    // including bytes a servo does not use.
    EXPECT_EQ(std::memcmp(&replies[0].cfg_response, &written, sizeof written), 0);

    // The stepper of the same index still has its power-on configuration.
    const auto stepper = OfType(Send(BuildCfgRead(MakeCfgQuery(STEPPER, 2))), CFG_RESPONSE);
    ASSERT_EQ(stepper.size(), 1u);
    EXPECT_EQ(stepper[0].cfg_response.type, STEPPER);
    EXPECT_EQ(stepper[0].cfg_response.stepper.microsteps, 16);
}

// The move asks for 5 rev/s and 10 rev/s², well below the motor's 20 and 100, so its own figures
// shape the motion. Each ramp takes 5/10 = 0.5 s and covers 1.25 rev; the remaining 7.5 rev take
// 1.5 s, which gives 2.5 s in all.
TEST_F(NodeTest, MoveFollowsTheProfileWithPeriodicStatusAndOneArrival) {
    Configure(20.0f, 100.0f);
    const int64_t start = now;
    ASSERT_EQ(AckOf(BuildStepperMove(0, 10.0f, 5.0f, 10.0f, ABSOLUTE, false, 3)), kOk);
    RunUntil(start + 3000 * kMs);
    const auto frames = OfType(sent, STEPPER_STATUS);
    // 2.5 s at 50 ms: a status at 0, 50, ... 2450 ms, then the arrival.
    ASSERT_EQ(frames.size(), 51u);
    const auto profile = TrapezoidProfile::Plan(0.0, 10.0, 5.0, 10.0);
    // Stops one short of the end, because the last frame is the arrival and is checked separately.
    for (std::size_t i = 0; i + 1 < frames.size(); ++i) {
        EXPECT_EQ(frames[i].stepper_status.status, kStepperMoving);
        EXPECT_NEAR(frames[i].stepper_status.position,
                    profile.PositionAtU(0.05 * static_cast<double>(i)), 1.0 / 3200)
            << "status " << i;
        EXPECT_FLOAT_EQ(frames[i].stepper_status.send_position, 10.0f);
    }
    EXPECT_EQ(frames.back().stepper_status.status, kStepperIdle);
    EXPECT_FLOAT_EQ(frames.back().stepper_status.position, 10.0f);
}

// At the motor's 2 rev/s the ramps take 0.02 s each and the other 9.96 rev take 4.98 s, so the
// move ends after 5.02 s. Had the move's 5 rev/s been used, it would have ended after 2.05 s and
// the check 1 ms before the expected end would find an idle motor.
TEST_F(NodeTest, TheTighterOfMoveAndMotorLimitsApplies) {
    Configure(2.0f, 100.0f);  // the motor is slower than the move asks
    const int64_t start = now;
    AckOf(BuildStepperMove(0, 10.0f, 5.0f, 100.0f, ABSOLUTE, false, 3));
    const int64_t expected_end =
        start + static_cast<int64_t>(TrapezoidProfile::Plan(0, 10, 2, 100).DurationS() * 1e9);
    EXPECT_EQ(OfType(sent, STEPPER_STATUS).size(), 1u);  // the first status comes at once
    // The next wake-up is the periodic status, as it falls before the end of the move.
    EXPECT_EQ(node.NextDeadlineNs(), start + 50 * kMs);
    const auto before = OfType(RunUntil(expected_end - kMs), STEPPER_STATUS);
    EXPECT_EQ(before.back().stepper_status.status, kStepperMoving);
    // Covers just the last millisecond, so the idle status found here is the arrival itself.
    const auto after = OfType(RunUntil(expected_end), STEPPER_STATUS);
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after.back().stepper_status.status, kStepperIdle);
}

// The second move has to count from where the first one ends: 1.0 + 2.5 = 3.5. Taking its target
// from the position at the time it was queued would give 2.5. The values are exact in binary, so
// comparing floats for equality works.
TEST_F(NodeTest, QueuedRelativeMovesRunOneAfterTheOther) {
    Configure(20.0f, 100.0f);
    AckOf(BuildStepperMove(0, 1.0f, 10.0f, 100.0f, RELATIVE, false, 1));
    AckOf(BuildStepperMove(0, 2.5f, 10.0f, 100.0f, RELATIVE, false, 2));
    const auto frames = OfType(RunUntil(now + 2000 * kMs), STEPPER_STATUS);
    std::vector<float> arrivals;
    for (const auto& f : frames) {
        if (f.stepper_status.status == kStepperIdle) {
            arrivals.push_back(f.stepper_status.position);
        }
    }
    EXPECT_EQ(arrivals, (std::vector<float>{1.0f, 3.5f}));
}

// The delay waits in line with the motions, so a move accepted at the same instant starts 300 ms
// later. Its first status marks the start, hence none at 299 ms and one at 300 ms.
TEST_F(NodeTest, DelayHoldsTheNextMotionForItsMilliseconds) {
    Configure(20.0f, 100.0f);
    const int64_t start = now;
    AckOf(BuildDelay(300, 1));
    AckOf(BuildStepperMove(0, 1.0f, 10.0f, 100.0f, ABSOLUTE, false, 2));
    RunUntil(start + 299 * kMs);
    EXPECT_TRUE(OfType(sent, STEPPER_STATUS).empty());
    const auto frames = OfType(RunUntil(start + 300 * kMs), STEPPER_STATUS);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].stepper_status.status, kStepperMoving);
}

// After 1 s the move has covered a 0.5 s ramp of 1.25 rev and 0.5 s at 5 rev/s, so the motor is
// halted at 3.75 rev. The second move back to 0 is there to show that a stop also empties the
// queue.
TEST_F(NodeTest, EstopFreezesMotionAtOnceAndShowsInStatus) {
    Configure(20.0f, 100.0f);
    const int64_t start = now;
    AckOf(BuildStepperMove(0, 10.0f, 5.0f, 10.0f, ABSOLUTE, false, 1));
    AckOf(BuildStepperMove(0, 0.0f, 5.0f, 10.0f, ABSOLUTE, false, 2));  // queued behind
    RunUntil(start + 1000 * kMs);
    const auto out = Send(BuildEStop(true));
    const auto stopped = OfType(out, STEPPER_STATUS);
    ASSERT_EQ(stopped.size(), 1u);
    EXPECT_EQ(stopped[0].stepper_status.status, kStepperStopped);
    const double at_stop = TrapezoidProfile::Plan(0, 10, 5, 10).PositionAtU(1.0);
    EXPECT_NEAR(stopped[0].stepper_status.position, at_stop, 1.0 / 3200);
    const auto status = OfType(out, STATUS);
    ASSERT_EQ(status.size(), 1u);
    EXPECT_EQ(status[0].status.estop_active, 1);
    EXPECT_EQ(status[0].status.stepper_status0, kStepperStopped);

    // Nothing moves any more, the queued move is gone, and release makes
    // the motor idle where it stopped.
    EXPECT_TRUE(OfType(RunUntil(start + 5000 * kMs), STEPPER_STATUS).empty());
    // The tolerance is much tighter than for the status frame, as this asks the model directly and
    // the frame carries a float.
    EXPECT_NEAR(node.StepperPositionRev(0, now), at_stop, 1e-9);
    const auto released = OfType(Send(BuildEStop(false)), STATUS);
    ASSERT_EQ(released.size(), 1u);
    EXPECT_EQ(released[0].status.estop_active, 0);
    EXPECT_EQ(released[0].status.stepper_status0, kStepperIdle);
}

// Uses motor 1 as it is at power-on. At 40 rev/s² the ramps to 2 rev/s take 0.05 s and 0.05 rev
// each, and the remaining 0.4 rev take 0.2 s, together 0.3 s.
TEST_F(NodeTest, HomingRunsToTheSwitchAndZeroesTheAxis) {
    const int64_t start = now;  // power-on: switch 0.5 rev below, homing 2 rev/s
    AckOf(BuildStepperHome(1, 5));
    // 0.3 s: statuses at 0, 50, ... 250 ms and the arrival.
    EXPECT_DOUBLE_EQ(TrapezoidProfile::Plan(0.0, -0.5, 2.0, 40.0).DurationS(), 0.3);
    RunUntil(start + 1000 * kMs);
    const auto frames = OfType(sent, STEPPER_STATUS);
    ASSERT_GE(frames.size(), 2u);
    EXPECT_EQ(frames.front().stepper_status.status, kStepperHoming);
    EXPECT_EQ(frames.front().stepper_status.homing_status, kHoming);
    EXPECT_EQ(frames.front().stepper_status.limit_switch, 0);
    // The motor has travelled half a revolution down, yet the position reads 0: the place of the
    // switch becomes the new origin.
    const auto& done = frames.back().stepper_status;
    EXPECT_EQ(done.motor_id, 1);
    EXPECT_EQ(done.homing_status, kHomed);
    EXPECT_EQ(done.limit_switch, 1);
    EXPECT_EQ(done.position, 0.0f);
    EXPECT_EQ(frames.size(), 7u);
    EXPECT_EQ(node.Status().limit_switch1, 1);
}

// Motions planned to last centuries: their end lies beyond what int64
// nanoseconds hold. They must keep running (not arrive at once, and not
// overflow in the sanitizer build), with statuses still due.
struct LongMotionCase {
    const char* name;
    std::function<void(NodeHarness&)> start;
    vartel_cmd_type_t status_type;
};

// Converting a double too large for int64 is undefined in C++, and so is overflow when adding to
// the clock; the cases reach both. The limit is about 9.22e9 s, while half a revolution at 1e-30
// rev/s takes 5e29 s.
const LongMotionCase kLongMotionCases[] = {
    // ~292 years at just under 1 rev/s.
    {"stepper_move",
     [](NodeHarness& t) {
         // The duration, about 9223372031 s, is chosen to fit into int64 nanoseconds by itself
         // with some 5 s to spare. It goes over the limit when the start time is added.
         EXPECT_EQ(t.AckOf(BuildStepperMove(0, 9219417088.0f, 0.9995712041854858f, 40.0f, ABSOLUTE,
                                            false, 1)),
                   kOk);
     },
     STEPPER_STATUS},
    {"homing_at_a_crawl",
     [](NodeHarness& t) {
         t.AckOf(BuildCfgWrite(MakeStepperCfg(1, 16, 200, 10.0f, 40.0f, 1e-30f, false), 2));
         EXPECT_EQ(t.AckOf(BuildStepperHome(1, 3)), kOk);
     },
     STEPPER_STATUS},
    {"servo_move_at_a_crawl",
     [](NodeHarness& t) {
         // Without this the move would be refused as detached and nothing would run.
         t.Send(BuildServoAttach(2));
         EXPECT_EQ(t.AckOf(BuildServoMove(2, 170.0f, 1e-30f, 1e-30f, ABSOLUTE, 4)), kOk);
     },
     SERVO_STATUS},
};

class LongMotionTest : public ::testing::TestWithParam<LongMotionCase> {};

TEST_P(LongMotionTest, KeepsMovingInsteadOfArrivingAtOnce) {
    NodeHarness t;
    // Needed for the stepper case: its duration plus the harness's usual start of 1 s would still
    // fit, and 864000 s more push the end past the limit. Set before any command, so that the
    // motion starts at the late time.
    t.now += 10LL * 24 * 3600 * 1000 * kMs;  // the monotonic clock of a host up 10 days
    const int64_t start = t.now;
    GetParam().start(t);
    t.RunUntil(start + 1000 * kMs);
    const auto frames = OfType(t.sent, GetParam().status_type);
    ASSERT_GE(frames.size(), 10u) << "periodic statuses while moving";
    if (GetParam().status_type == SERVO_STATUS) {
        EXPECT_EQ(frames.back().servo_status.status, kServoMoving);
    } else {
        // Not idle rather than moving, since this branch also serves the homing case, which
        // reports a different status.
        EXPECT_NE(frames.back().stepper_status.status, kStepperIdle);
    }
    // The node must still ask to be woken for its next status within a second, and not sleep until
    // the distant end.
    EXPECT_LT(t.node.NextDeadlineNs(), start + 2000 * kMs);
}

INSTANTIATE_TEST_SUITE_P(Cases, LongMotionTest, ::testing::ValuesIn(kLongMotionCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The run of 300 ms outlasts the 200 ms tone. AckOf has already taken the ACK, so `out` holds the
// stream alone. Its 4 blocks of 16 magnitudes make 64 bins, and 1000 / 125 puts the peak in bin 8,
// inside the first block.
TEST_F(NodeTest, ToneEndsWithAnAudioStreamPeakingAtItsFrequency) {
    AckOf(BuildToneWrite(0, 1000, 200, 8));
    const auto out = RunUntil(now + 300 * kMs);
    ASSERT_EQ(out.size(), 6u);  // begin, 4 blocks, end
    EXPECT_EQ(out[0].type, AUDIO_MAGNITUDE_DATA_BEGIN);
    EXPECT_EQ(out[5].type, AUDIO_MAGNITUDE_DATA_END);
    EXPECT_EQ(out[0].audio_data_cmd.stream_id, out[5].audio_data_cmd.stream_id);
    std::vector<float> spectrum;
    for (int i = 1; i <= 4; ++i) {
        EXPECT_EQ(out[static_cast<std::size_t>(i)].type, AUDIO_MAGNITUDE_DATA_CONT);
        vartel_cmd_audio_data_t block;
        // Copied out because the payload is raw bytes and reading it through a pointer to the
        // block type would break aliasing and perhaps alignment rules.
        std::memcpy(&block, out[static_cast<std::size_t>(i)].payload, sizeof block);
        spectrum.insert(spectrum.end(), block.magnitudes, block.magnitudes + 16);
    }
    const auto peak = std::max_element(spectrum.begin(), spectrum.end()) - spectrum.begin();
    EXPECT_EQ(peak, 8);  // 1000 Hz in bins of 125 Hz
}

// The command is acknowledged before the node goes quiet. A heartbeat sent meanwhile gets no
// answer, and it is not made up for later: after 100 ms there is one STATUS, which the node sends
// by itself on its return.
TEST_F(NodeTest, RebootTakesTheNodeOfflineThenReportsStatus) {
    auto reboot = BuildBootloaderCommand(REBOOT);
    const auto ack = OfType(Send(reboot), BOOTLOADER_RESPONSE);
    ASSERT_EQ(ack.size(), 1u);
    EXPECT_EQ(ack[0].bootloader_response.type, ACK);
    EXPECT_TRUE(Send(BuildHeartbeat()).empty());
    const auto back = RunUntil(now + 100 * kMs);
    ASSERT_EQ(OfType(back, STATUS).size(), 1u);
    EXPECT_EQ(OfType(Send(BuildHeartbeat()), STATUS).size(), 1u);
}

// Node 3 is told to be silent, so a broadcast to three nodes yields two answers, in node order.
TEST(FleetTest, RoutesByNodeAndBroadcastAndIgnoresNodeFrames) {
    FaultOptions faults;
    faults.silent = {3};
    Fleet fleet({1, 2, 3}, QuietOptions(), faults, 1, 0);
    std::vector<OutFrame> out;

    fleet.OnFrame(BuildHeartbeat(), 0);  // dst 0: nobody of ours
    vartel_msg_t heartbeat = BuildHeartbeat();
    heartbeat.dst_id = kVartelBroadcastNode;
    fleet.OnFrame(heartbeat, 0);
    fleet.TakeDue(0, out);
    ASSERT_EQ(out.size(), 2u);  // node 3 is silent
    EXPECT_EQ(out[0].node, 1);
    EXPECT_EQ(out[1].node, 2);

    // TakeDue appends to the vector, so the earlier answers have to be removed before checking for
    // none.
    out.clear();
    vartel_msg_t status = heartbeat;
    status.type = STATUS;  // another node's frame on the bus
    status.dst_id = 1;
    fleet.OnFrame(status, 0);
    fleet.TakeDue(0, out);
    EXPECT_TRUE(out.empty());
    // The two are the heartbeat to node 0 and the STATUS frame, which is passed over for its type
    // although it is addressed to node 1.
    EXPECT_EQ(fleet.Stats().ignored, 2u);
}

// Block 1 arrives at 10 ms and starts 500 ms of silence, so 509 ms is still silent and 510 ms is
// the first moment with an answer.
TEST(FleetTest, TimedSilenceAfterABlockDropsEverythingUntilItEnds) {
    FaultOptions faults;
    faults.silence_at_block = 1;
    faults.silence_ns = 500 * kMs;
    Fleet fleet({1}, QuietOptions(), faults, 1, 0);
    const auto blocks = BuildImageBlocks(FirmwareVersion{2, 0, 0}, std::vector<uint8_t>(100, 7));
    std::vector<OutFrame> out;
    // Returns the number of frames due at once and leaves them in `out`, which is read after the
    // repeat of block 1.
    const auto send = [&](const vartel_msg_t& msg, int64_t at_ns) {
        vartel_msg_t m = msg;
        m.dst_id = 1;
        fleet.OnFrame(m, at_ns);
        out.clear();
        fleet.TakeDue(at_ns, out);
        return out.size();
    };
    EXPECT_EQ(send(BuildBootloaderCommand(START), 0), 1u);
    EXPECT_EQ(send(BuildBootloaderData(blocks[0]), 0), 1u);
    EXPECT_EQ(send(BuildBootloaderData(blocks[1]), 10 * kMs), 0u);   // taken, answer lost
    EXPECT_EQ(send(BuildBootloaderData(blocks[2]), 200 * kMs), 0u);  // ignored
    EXPECT_EQ(send(BuildHeartbeat(), 509 * kMs), 0u);
    ASSERT_EQ(send(BuildBootloaderData(blocks[1]), 510 * kMs), 1u);  // back: a repeat
    const uint8_t* status = out[0].msg.bootloader_response.status.bytes;
    // Joins two bytes, low byte first; the shift binds tighter than the or. A value of 3 would
    // mean that block 2 had been stored during the silence.
    EXPECT_EQ(status[1] | status[2] << 8, 2);  // block 1 was stored, block 2 was not
    EXPECT_EQ(send(BuildBootloaderData(blocks[2]), 520 * kMs), 1u);
    // Once only: the same block again later does not silence the node.
    EXPECT_EQ(send(BuildBootloaderData(blocks[1]), 530 * kMs), 1u);
}

// Each tag from 0 to 63 identifies one answer, so the lists show which frames were lost and not
// just how many. `out` gathers over the whole loop.
TEST(FleetTest, SameSeedDropsTheSameFrames) {
    auto run = [](uint64_t seed) {
        FaultOptions faults;
        faults.drop_out_share = 0.5;
        Fleet fleet({1}, QuietOptions(), faults, seed, 0);
        std::vector<OutFrame> out;
        std::vector<int> kept;
        for (int i = 0; i < 64; ++i) {
            vartel_msg_t m = BuildRGBLEDWrite(0, 0, 0, static_cast<uint8_t>(i));
            m.dst_id = 1;
            fleet.OnFrame(m, 0);
            fleet.TakeDue(0, out);
        }
        for (const auto& f : out) {
            kept.push_back(f.msg.uuid);
        }
        return kept;
    };
    const auto a = run(5);
    EXPECT_EQ(a, run(5));
    EXPECT_NE(a, run(6));
    // Half of 64 is 32 with a standard deviation of 4, so the bounds lie four deviations away on
    // either side. The seeds are fixed, so the outcome does not vary between runs.
    EXPECT_GT(a.size(), 16u);
    EXPECT_LT(a.size(), 48u);
}

// A share of 1.0 delays the frame for certain, whatever the seed. While it is held, its due time
// has to appear as the fleet's deadline, or a loop that sleeps until then would send it late.
TEST(FleetTest, DelayedFramesLeaveAfterTheirDelay) {
    FaultOptions faults;
    faults.delay_share = 1.0;
    faults.delay_ns = 20 * kMs;
    Fleet fleet({1}, QuietOptions(), faults, 1, 0);
    vartel_msg_t m = BuildRGBLEDWrite(0, 0, 0, 9);
    m.dst_id = 1;
    fleet.OnFrame(m, 0);
    std::vector<OutFrame> out;
    fleet.TakeDue(19 * kMs, out);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(fleet.NextDeadlineNs(), 20 * kMs);
    fleet.TakeDue(20 * kMs, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].msg.uuid, 9);
}

}  // namespace
}  // namespace vsim
