// The motion side of a node driven directly, without frames: commands go
// into the queue at chosen times and the axes' reports and state are read
// back.
#include "core/motion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/result_codes.h"
#include "protocol/vartel_commands.h"

namespace vsim {
namespace {

constexpr int64_t kMs = kNsPerMs;

// The request brings no limits of its own, so the axis runs with its configured ones. Tests that
// need others set them on the returned request.
MoveRequest To(float position_u, bool relative = false) {
    MoveRequest m;
    m.position_u = position_u;
    m.relative = relative;
    return m;
}

// Gives the planned time of a move in whole nanoseconds, for exact comparison with report times.
// From 0 to 10 at 10 rev/s and 40 rev/s^2, two ramps of 0.25 s cover 2.5 rev and the cruise covers
// 7.5 rev in 0.75 s, 1.25 s in all.
int64_t DurationNs(double from_u, double to_u, double v, double a) {
    return std::llround(TrapezoidProfile::Plan(from_u, to_u, v, a).DurationS() * 1e9);
}

struct Stamped {
    int64_t at_ns;
    AxisReport report;
};

// Motion on a simulated clock, advanced at its own deadlines as the node
// does; every report kept with its time.
struct MotionHarness {
    explicit MotionHarness(const MotionOptions& options = MotionOptions{}) : motion(options, 9) {
        motion.PowerOn();
    }

    int64_t now = 5000 * kMs;
    Motion motion;
    std::vector<Stamped> reports;

    // Runs the motion at the current time without moving the clock, and stamps whatever it reports
    // with that time.
    void Step() {
        std::vector<AxisReport> out;
        motion.Advance(now, out);
        for (const AxisReport& r : out) {
            reports.push_back({now, r});
        }
    }
    // What the node does after a command: run at once.
    void Queued(int32_t result) {
        // An accepted command only sits in the queue until the next Advance, so the Step below is
        // what starts it. Tests that want commands to pile up call QueueMove directly. A failed
        // ASSERT leaves this helper but not the test.
        ASSERT_EQ(result, kOk) << ResultName(result);
        Step();
    }
    void RunUntil(int64_t until_ns) {
        // Waking at every deadline up to and including until_ns gives each report its own time
        // instead of the end time. The loop relies on Advance moving the next deadline past the
        // current time; otherwise it would not end. With nothing scheduled the deadline is kNever
        // and the clock goes straight to until_ns.
        for (int64_t next = motion.NextDeadlineNs(); next <= until_ns;
             next = motion.NextDeadlineNs()) {
            // A deadline may already lie behind the clock, and the clock must not run backwards.
            now = std::max(now, next);
            Step();
        }
        now = until_ns;
        Step();
    }
    // Arrival reports (the axis idle / holding afterwards), in order.
    std::vector<Stamped> Arrivals() const {
        std::vector<Stamped> result;
        for (const Stamped& s : reports) {
            // The two kinds of axis have separate status codes, so the one that means "at rest" is
            // chosen by kind before comparing.
            const uint8_t idle = s.report.kind == AxisKind::kStepper ? uint8_t{kStepperIdle}
                                                                     : uint8_t{kServoHolding};
            if (s.report.status == idle) {
                result.push_back(s);
            }
        }
        return result;
    }
};

// Power-on limits: steppers 10 rev/s, 40 rev/s^2, homing 2 rev/s; servos
// 180 deg/s, 720 deg/s^2, range 0..180, starting at 90.
constexpr double kStepperV = 10.0, kStepperA = 40.0;

TEST(MotionQueue, RunsInOrderAndAMoveWaitsForEverythingBeforeIt) {
    MotionHarness h;
    const int64_t start = h.now;
    h.Queued(h.motion.QueueMove(AxisKind::kStepper, 0, To(10.0f)));
    h.Queued(h.motion.QueueMove(AxisKind::kStepper, 0, To(-2.0f, true)));
    // Stepper 1 is free, but the move ahead of it waits for stepper 0.
    h.Queued(h.motion.QueueMove(AxisKind::kStepper, 1, To(1.0f)));
    const int64_t first_ns = DurationNs(0, 10, kStepperV, kStepperA);
    // The first move has already started and no longer counts; the two behind it are waiting.
    EXPECT_EQ(h.motion.QueuedCount(), 2u);

    h.RunUntil(start + first_ns - 1);
    EXPECT_FALSE(h.motion.Stepper(1).Busy());
    h.RunUntil(start + first_ns);
    // Both waiting moves start at this same instant. The second move of stepper 0 becomes free to
    // run and leaves the queue, and stepper 1 no longer has anything ahead of it.
    EXPECT_TRUE(h.motion.Stepper(1).Busy());
    EXPECT_EQ(h.motion.QueuedCount(), 0u);

    h.RunUntil(start + 10000 * kMs);
    const auto arrivals = h.Arrivals();
    ASSERT_EQ(arrivals.size(), 3u);
    // Stepper 1 arrives before the second move of stepper 0 although it was queued later. Neither
    // reaches full speed: 1 rev takes about 0.32 s and 2 rev about 0.45 s.
    EXPECT_EQ(arrivals[0].report.motor, 0u);
    EXPECT_FLOAT_EQ(arrivals[0].report.position_u, 10.0f);
    EXPECT_EQ(arrivals[1].report.motor, 1u);
    EXPECT_FLOAT_EQ(arrivals[1].report.position_u, 1.0f);
    EXPECT_EQ(arrivals[2].report.motor, 0u);
    EXPECT_FLOAT_EQ(arrivals[2].report.position_u, 8.0f);  // relative to where it started
    EXPECT_EQ(arrivals[2].at_ns, start + first_ns + DurationNs(10, 8, kStepperV, kStepperA));
}

TEST(MotionQueue, HoldsAtMostItsDepthWaiting) {
    MotionHarness h;
    h.Queued(h.motion.QueueMove(AxisKind::kStepper, 2, To(1.0f, true)));  // runs at once
    // All these moves are for the busy stepper 2, so none can start. They are queued without a
    // Step and fill the queue exactly to its depth.
    for (std::size_t i = 0; i < kMotionQueueDepth; ++i) {
        ASSERT_EQ(h.motion.QueueMove(AxisKind::kStepper, 2, To(1.0f, true)), kOk) << i;
    }
    EXPECT_EQ(h.motion.QueueMove(AxisKind::kStepper, 2, To(1.0f, true)), kQueueFull);
    EXPECT_EQ(h.motion.QueueDelay(kMs), kQueueFull);
    EXPECT_EQ(h.motion.QueueHome(0), kQueueFull);
    EXPECT_EQ(h.motion.QueueFixedXyz(), kQueueFull);
    // Once the head starts, there is room for one more.
    h.RunUntil(h.now + DurationNs(0, 1, kStepperV, kStepperA));
    EXPECT_EQ(h.motion.QueuedCount(), kMotionQueueDepth - 1);
    EXPECT_EQ(h.motion.QueueDelay(kMs), kOk);
}

// The anonymous namespace keeps this type apart from the different RefusalCase in
// bootloader_test.cpp, so the two can be linked into one program.
struct RefusalCase {
    const char* name;
    AxisKind kind;
    unsigned motor;
    MoveRequest move;
    int32_t result;
};

TEST(MotionQueue, RefusesMovesItCannotRun) {
    MoveRequest no_limits = To(1.0f);
    // A negative limit does not count as one. Together with the configured velocity of 0 for
    // stepper 1 there is nothing to plan with, hence kBadArgument; the same move with 5 rev/s is
    // accepted at the end.
    no_limits.max_velocity_ups = -1.0f;
    MoveRequest nan_target = To(std::nanf(""));
    MoveRequest inf_target = To(INFINITY);
    const RefusalCase cases[] = {
        {"stepper_index_3", AxisKind::kStepper, 3, To(1.0f), kMotorIndex},
        {"servo_detached", AxisKind::kServo, 0, To(10.0f), kServoDetached},
        {"nan_target", AxisKind::kStepper, 0, nan_target, kBadArgument},
        {"inf_target", AxisKind::kStepper, 0, inf_target, kBadArgument},
        {"no_usable_velocity", AxisKind::kStepper, 1, no_limits, kBadArgument},
    };
    MotionHarness h;
    // Stepper 1 has no velocity limit of its own, so the move must bring one.
    ASSERT_EQ(h.motion.WriteCfg(MakeStepperCfg(1, 16, 200, 0.0f, 40.0f, 2.0f, false)), kOk);
    // The cases share one harness, so a refused move must leave nothing in the queue. The count of
    // 0 below checks that for all of them together.
    for (const RefusalCase& c : cases) {
        EXPECT_EQ(h.motion.QueueMove(c.kind, c.motor, c.move), c.result) << c.name;
    }
    EXPECT_EQ(h.motion.QueueHome(3), kMotorIndex);
    EXPECT_EQ(h.motion.QueuedCount(), 0u);
    MoveRequest with_limit = To(1.0f);
    with_limit.max_velocity_ups = 5.0f;
    EXPECT_EQ(h.motion.QueueMove(AxisKind::kStepper, 1, with_limit), kOk);
}

TEST(MotionQueue, DelayWaitsForEveryAxisThenHoldsForItsTime) {
    MotionHarness h;
    h.motion.AttachServo(0, true, h.now);
    const int64_t start = h.now;
    h.Queued(h.motion.QueueMove(AxisKind::kStepper, 0, To(1.0f)));
    h.Queued(h.motion.QueueMove(AxisKind::kServo, 0, To(180.0f)));  // the longer one
    h.Queued(h.motion.QueueDelay(300 * kMs));
    h.Queued(h.motion.QueueMove(AxisKind::kStepper, 1, To(1.0f)));
    // The servo needs 0.75 s for its 90 degrees: two ramps of 0.25 s cover 22.5 degrees each, and
    // the other 45 pass at 180 deg/s in 0.25 s. The delay starts counting there, not when it was
    // queued, and stepper 1 may move at 1.05 s.
    const int64_t servo_end = start + DurationNs(90, 180, 180, 720);
    // If the stepper were the last to stop, the times below would be measured from the wrong axis.
    ASSERT_GT(servo_end, start + DurationNs(0, 1, kStepperV, kStepperA));

    h.RunUntil(servo_end + 299 * kMs);
    EXPECT_FALSE(h.motion.Stepper(1).Busy());
    EXPECT_EQ(h.motion.NextDeadlineNs(), servo_end + 300 * kMs);
    h.RunUntil(servo_end + 300 * kMs);
    EXPECT_TRUE(h.motion.Stepper(1).Busy());
}

TEST(MotionQueue, FixedXyzParksTheSteppersOnceTheyAreFree) {
    MotionOptions options;
    options.park_rev = {1.5, -2.0, 0.25};
    MotionHarness h(options);
    ASSERT_EQ(h.motion.WriteCfg(MakeStepperCfg(2, 16, 200, 0.2f, 1.0f, 2.0f, false)), kOk);
    h.motion.AttachServo(1, true, h.now);
    const int64_t start = h.now;
    h.Queued(h.motion.QueueMove(AxisKind::kStepper, 1, To(3.0f, true)));
    h.Queued(h.motion.QueueMove(AxisKind::kServo, 1, To(0.0f)));  // does not hold it up
    h.Queued(h.motion.QueueFixedXyz());
    // Stepper 1 needs 0.55 s for 3 rev, while the servo is under way for 0.75 s. Parking must
    // start at 0.55 s, with the servo still moving; the ASSERT below keeps that overlap true if
    // the limits change.
    const int64_t park_start = start + DurationNs(0, 3, kStepperV, kStepperA);
    ASSERT_LT(park_start, start + DurationNs(90, 0, 180, 720));

    h.RunUntil(park_start - 1);
    EXPECT_FALSE(h.motion.Stepper(0).Busy());
    h.RunUntil(park_start);
    EXPECT_TRUE(h.motion.Stepper(0).Busy());
    h.RunUntil(start + 10000 * kMs);
    EXPECT_DOUBLE_EQ(h.motion.Stepper(0).PositionU(h.now), 1.5);
    EXPECT_DOUBLE_EQ(h.motion.Stepper(1).PositionU(h.now), -2.0);
    EXPECT_DOUBLE_EQ(h.motion.Stepper(2).PositionU(h.now), 0.25);
    // Stepper 2 parks with its own configured (slower) limits.
    const auto arrivals = h.Arrivals();
    ASSERT_FALSE(arrivals.empty());
    EXPECT_EQ(arrivals.back().report.motor, 2u);
    // At 0.2 rev/s the quarter turn takes 1.45 s, longer than the other two steppers need, so this
    // arrival is the last. The limits are written as floats like those given to MakeStepperCfg: a
    // double 0.2 would make the planned time differ by about 16 ns, and the comparison is exact.
    EXPECT_EQ(arrivals.back().at_ns, park_start + DurationNs(0, 0.25, 0.2f, 1.0f));
}

TEST(MotionEstop, StopsEveryAxisWhereItIsAndClearsTheQueue) {
    MotionHarness h;
    h.motion.AttachServo(0, true, h.now);
    const int64_t start = h.now;
    h.Queued(h.motion.QueueMove(AxisKind::kStepper, 0, To(10.0f)));
    h.Queued(h.motion.QueueMove(AxisKind::kServo, 0, To(0.0f)));
    h.Queued(h.motion.QueueHome(1));
    h.Queued(h.motion.QueueMove(AxisKind::kStepper, 0, To(0.0f)));  // waits
    h.RunUntil(start + 100 * kMs);
    // Only reports made after the stop may count in the check for silence below.
    h.reports.clear();

    std::vector<AxisReport> stopped;
    h.motion.SetEstop(true, h.now, stopped);
    EXPECT_TRUE(h.motion.EstopActive());
    EXPECT_EQ(h.motion.QueuedCount(), 0u);
    // One report per stopped axis, in motor order, stepper before servo.
    ASSERT_EQ(stopped.size(), 3u);
    EXPECT_EQ(stopped[0].kind, AxisKind::kStepper);
    EXPECT_EQ(stopped[1].kind, AxisKind::kServo);
    EXPECT_EQ(stopped[2].motor, 1u);
    EXPECT_EQ(stopped[0].status, kStepperStopped);
    EXPECT_EQ(stopped[1].status, kServoStopped);
    // After 0.1 s the stepper is still speeding up and has gone 40 * 0.1^2 / 2 = 0.2 rev.
    const double at_stop = TrapezoidProfile::Plan(0, 10, kStepperV, kStepperA).PositionAtU(0.1);
    // The reported position may be off by 1/3200 rev. The axis itself has to keep the planned
    // value, as PositionU shows further down.
    EXPECT_NEAR(stopped[0].position_u, at_stop, 1.0 / 3200);
    // The target is pulled back to where the axis stopped, so the report no longer names the
    // abandoned goal.
    EXPECT_FLOAT_EQ(stopped[0].target_u, stopped[0].position_u);
    EXPECT_EQ(h.motion.Stepper(1).Homing(), kNotHomed);  // the homing run is lost

    // Frozen: nothing scheduled, no reports, the positions stay.
    EXPECT_EQ(h.motion.NextDeadlineNs(), kNever);
    h.RunUntil(start + 5000 * kMs);
    EXPECT_TRUE(h.reports.empty());
    EXPECT_DOUBLE_EQ(h.motion.Stepper(0).PositionU(h.now), at_stop);

    // Setting it again changes nothing.
    h.motion.SetEstop(true, h.now, stopped);
    // The count staying at 3 shows two things: SetEstop adds no reports the second time, and it
    // does not clear the caller's vector.
    EXPECT_EQ(stopped.size(), 3u);
}

TEST(MotionEstop, RefusesMotionButNotDelayWhileActive) {
    MotionHarness h;
    std::vector<AxisReport> reports;
    h.motion.SetEstop(true, h.now, reports);
    // No axis was moving, so there is nothing to report as stopped.
    EXPECT_TRUE(reports.empty());
    h.motion.AttachServo(2, true, h.now);
    EXPECT_EQ(h.motion.Servo(2).WireStatus(), kServoStopped);  // attached, but stopped
    EXPECT_EQ(h.motion.QueueMove(AxisKind::kStepper, 0, To(1.0f)), kEstopActive);
    EXPECT_EQ(h.motion.QueueMove(AxisKind::kServo, 2, To(1.0f)), kEstopActive);
    // The motor number is checked before the emergency stop, so a bad index gets its own code even
    // while the stop is active.
    EXPECT_EQ(h.motion.QueueMove(AxisKind::kStepper, 3, To(1.0f)), kMotorIndex);
    EXPECT_EQ(h.motion.QueueHome(0), kEstopActive);
    EXPECT_EQ(h.motion.QueueFixedXyz(), kEstopActive);
    EXPECT_EQ(h.motion.QueueDelay(10 * kMs), kOk);

    h.motion.SetEstop(false, h.now, reports);
    // Releasing the stop brings each axis back to its resting status by itself: attached servos
    // hold and the others stay detached.
    EXPECT_EQ(h.motion.Stepper(0).WireStatus(), kStepperIdle);
    EXPECT_EQ(h.motion.Servo(2).WireStatus(), kServoHolding);
    EXPECT_EQ(h.motion.Servo(1).WireStatus(), kServoDetachedState);  // never attached
    EXPECT_EQ(h.motion.QueueMove(AxisKind::kServo, 2, To(1.0f)), kOk);
}

struct HomingCase {
    const char* name;
    bool flip;
    float move_first_rev;  // absolute move before homing
    double switch_rev;     // where the switch is, in power-on coordinates
};

class MotionHoming : public ::testing::TestWithParam<HomingCase> {};

TEST_P(MotionHoming, EndsOnTheSwitchWhichBecomesZero) {
    const HomingCase& c = GetParam();
    MotionHarness h;
    ASSERT_EQ(h.motion.WriteCfg(MakeStepperCfg(0, 16, 200, 10.0f, 40.0f, 2.0f, c.flip)), kOk);
    h.Queued(h.motion.QueueMove(AxisKind::kStepper, 0, To(c.move_first_rev)));
    // The two cases with a first move to 0 have nothing to travel; the third goes to 2 rev and has
    // arrived long before the 5 s are over.
    h.RunUntil(h.now + 5000 * kMs);
    EXPECT_FALSE(h.motion.Stepper(0).LimitPressed());

    const int64_t start = h.now;
    // The arrival of the first move would otherwise be counted along with that of the homing run.
    h.reports.clear();
    h.Queued(h.motion.QueueHome(0));
    ASSERT_FALSE(h.reports.empty());
    EXPECT_EQ(h.reports.front().report.status, kStepperHoming);
    EXPECT_EQ(h.reports.front().report.homing, kHoming);
    h.RunUntil(start + 10000 * kMs);
    const auto arrivals = h.Arrivals();
    ASSERT_EQ(arrivals.size(), 1u);
    // Homing uses its own speed of 2 rev/s, not the 10 rev/s for moves, with the normal
    // acceleration. From 0 to -0.5 takes 0.3 s, and from 2 to -0.5 takes 1.3 s.
    EXPECT_EQ(arrivals[0].at_ns, start + DurationNs(c.move_first_rev, c.switch_rev, 2.0, 40.0));
    EXPECT_EQ(arrivals[0].report.homing, kHomed);
    EXPECT_TRUE(arrivals[0].report.limit_switch);
    EXPECT_EQ(arrivals[0].report.position_u, 0.0f);
    EXPECT_TRUE(h.motion.Stepper(0).LimitPressed());

    // The zero moved to the switch: going back to where homing began is a
    // move to (start - switch) in the new coordinates, off the switch.
    h.Queued(h.motion.QueueMove(AxisKind::kStepper, 0,
                                To(static_cast<float>(c.move_first_rev - c.switch_rev))));
    h.RunUntil(h.now + 5000 * kMs);
    EXPECT_FALSE(h.motion.Stepper(0).LimitPressed());
}

// The last case starts homing from 2 but still expects the switch at -0.5: an ordinary move does
// not shift the switch.
INSTANTIATE_TEST_SUITE_P(Cases, MotionHoming,
                         ::testing::Values(HomingCase{"below", false, 0.0f, -0.5},
                                           HomingCase{"above_when_flipped", true, 0.0f, 0.5},
                                           HomingCase{"after_a_move", false, 2.0f, -0.5}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MotionAxis, ServoTargetsAreClampedAndDetachStopsItWhereItIs) {
    MotionHarness h;
    ASSERT_EQ(h.motion.WriteCfg(MakeServoCfg(1, -45, 45, 1000, 2000, 90, 360)), kOk);
    h.motion.PowerOn();  // a servo comes up mid-range: 0 here
    h.motion.AttachServo(1, true, h.now);
    h.Queued(h.motion.QueueMove(AxisKind::kServo, 1, To(80.0f)));
    h.RunUntil(h.now + 2000 * kMs);
    EXPECT_DOUBLE_EQ(h.motion.Servo(1).PositionU(h.now), 45.0);
    // The relative move is added first and clamped afterwards: 45 - 100 = -55 becomes -45.
    h.Queued(h.motion.QueueMove(AxisKind::kServo, 1, To(-100.0f, true)));
    h.RunUntil(h.now + 2000 * kMs);
    EXPECT_DOUBLE_EQ(h.motion.Servo(1).PositionU(h.now), -45.0);

    const int64_t start = h.now;
    h.Queued(h.motion.QueueMove(AxisKind::kServo, 1, To(45.0f)));
    h.RunUntil(start + 200 * kMs);
    const AxisReport detached = h.motion.AttachServo(1, false, h.now);
    // The ramp to 90 deg/s lasts 0.25 s, so at 0.2 s the servo is still speeding up and has turned
    // 360 * 0.2^2 / 2 = 7.2 degrees, from -45 to -37.8.
    const double at_detach = TrapezoidProfile::Plan(-45, 45, 90, 360).PositionAtU(0.2);
    EXPECT_EQ(detached.status, kServoDetachedState);
    EXPECT_FLOAT_EQ(detached.position_u, static_cast<float>(at_detach));
    EXPECT_EQ(h.motion.NextDeadlineNs(), kNever);
    EXPECT_EQ(h.motion.QueueMove(AxisKind::kServo, 1, To(0.0f)), kServoDetached);
}

TEST(MotionAxis, AQueuedServoMoveIsDroppedIfTheServoIsDetachedMeanwhile) {
    MotionHarness h;
    h.motion.AttachServo(0, true, h.now);
    h.Queued(h.motion.QueueMove(AxisKind::kStepper, 0, To(1.0f)));
    h.Queued(h.motion.QueueMove(AxisKind::kStepper, 0, To(0.0f)));
    // The move is accepted because the servo is attached at this moment, but it has to wait behind
    // the second move of stepper 0. When its turn comes the servo is detached, so it is dropped
    // without moving, and stepper 1 behind it still runs.
    h.Queued(h.motion.QueueMove(AxisKind::kServo, 0, To(0.0f)));
    h.Queued(h.motion.QueueMove(AxisKind::kStepper, 1, To(1.0f)));
    h.motion.AttachServo(0, false, h.now);
    h.RunUntil(h.now + 5000 * kMs);
    EXPECT_EQ(h.motion.QueuedCount(), 0u);  // the queue went on past it
    EXPECT_DOUBLE_EQ(h.motion.Servo(0).PositionU(h.now), 90.0);
    EXPECT_DOUBLE_EQ(h.motion.Stepper(1).PositionU(h.now), 1.0);
}

TEST(MotionAxis, ASavedArrivalSurvivesPowerOnAsTheHomedPosition) {
    MotionHarness h;
    MoveRequest saved = To(2.5f);
    saved.save = true;
    h.Queued(h.motion.QueueMove(AxisKind::kStepper, 0, saved));
    // Arriving at -1 without the save flag must not replace the stored 2.5. Power-on brings back
    // the last saved arrival and not the last position, and stepper 1, which saved nothing, comes
    // up at 0 and not homed.
    h.Queued(h.motion.QueueMove(AxisKind::kStepper, 0, To(-1.0f)));  // not saved
    h.Queued(h.motion.QueueMove(AxisKind::kStepper, 1, To(3.0f)));
    h.RunUntil(h.now + 5000 * kMs);
    h.motion.PowerOn();
    EXPECT_DOUBLE_EQ(h.motion.Stepper(0).PositionU(h.now), 2.5);
    EXPECT_EQ(h.motion.Stepper(0).Homing(), kHomed);
    EXPECT_DOUBLE_EQ(h.motion.Stepper(1).PositionU(h.now), 0.0);
    EXPECT_EQ(h.motion.Stepper(1).Homing(), kNotHomed);
}

struct DeadlineCase {
    const char* name;
    int64_t now_ns;
    double duration_s;
    int64_t expected_ns;
};

TEST(MotionAxis, DeadlinesSaturateInsteadOfOverflowing) {
    constexpr int64_t kTenDays = 10LL * 24 * 3600 * 1000 * kMs;
    // 1e10 s is 1e19 ns, more than an int64_t holds (about 9.2234e18), so the conversion alone has
    // to saturate. 9.223e9 s still fits by itself, but with the ten days (8.64e14 ns) added it
    // goes past the maximum, so the sum needs its own check. Negative and NaN durations count as
    // no wait at all.
    const DeadlineCase cases[] = {
        {"plain", kTenDays, 1.5, kTenDays + 1500 * kMs},
        {"zero", kTenDays, 0.0, kTenDays},
        {"negative", kTenDays, -3.0, kTenDays},
        {"nan", kTenDays, std::nan(""), kTenDays},
        {"beyond_int64_ns", 0, 1e10, kNever},
        {"sum_overflows", kTenDays, 9.223e9, kNever},
        {"infinite", kTenDays, INFINITY, kNever},
    };
    for (const DeadlineCase& c : cases) {
        EXPECT_EQ(DeadlineAfterNs(c.now_ns, c.duration_s), c.expected_ns) << c.name;
    }

    // A move planned to outlast the clock keeps running with statuses.
    MotionHarness h;
    h.now = kTenDays;
    MoveRequest far = To(1e12f);
    // At 1 rev/s the move takes about 1e12 s, or 1e21 ns, far past what the clock can hold, so its
    // arrival time is kNever.
    far.max_velocity_ups = 1.0f;
    h.Queued(h.motion.QueueMove(AxisKind::kStepper, 0, far));
    h.RunUntil(h.now + 1000 * kMs);
    EXPECT_TRUE(h.motion.Stepper(0).Busy());
    EXPECT_EQ(h.reports.size(), 21u);  // at 0, 50, ... 1000 ms
    // The next wake-up is the following status report and not the arrival. A saturated arrival
    // must not keep the periodic reports from being scheduled.
    EXPECT_EQ(h.motion.NextDeadlineNs(), h.now + 50 * kMs);
}

}  // namespace
}  // namespace vsim
