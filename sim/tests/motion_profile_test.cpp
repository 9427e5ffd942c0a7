#include "core/motion_profile.h"

#include <gtest/gtest.h>

#include <cmath>

namespace vsim {
namespace {

struct ProfileCase {
    const char* name;
    double start_u, target_u, max_velocity_ups, max_acceleration_ups2;
    double duration_s, peak_velocity_ups;
};

// Durations worked out by hand: ramp time v/a, ramp distance v^2/2a.
const ProfileCase kCases[] = {
    {"trapezoid", 0.0, 10.0, 5.0, 10.0, 2.5, 5.0},         // 0.5 s ramps, 1.5 s cruise
    {"triangle", 0.0, 1.0, 5.0, 4.0, 1.0, 2.0},            // never reaches 5
    {"just_reaches_limit", 0.0, 2.0, 2.0, 2.0, 2.0, 2.0},  // ramps meet at the limit
    {"negative_direction", 5.0, -5.0, 2.0, 1.0, 7.0, 2.0},
    {"from_offset", 100.0, 100.5, 1.0, 100.0, 0.51, 1.0},
    {"zero_length", 3.0, 3.0, 1.0, 1.0, 0.0, 0.0},
};

class ProfileTest : public ::testing::TestWithParam<ProfileCase> {};

TEST_P(ProfileTest, DurationAndPeakMatchHandCalculation) {
    const ProfileCase& c = GetParam();
    const auto p =
        TrapezoidProfile::Plan(c.start_u, c.target_u, c.max_velocity_ups, c.max_acceleration_ups2);
    EXPECT_NEAR(p.DurationS(), c.duration_s, 1e-9);
    EXPECT_NEAR(p.PeakVelocityUps(), c.peak_velocity_ups, 1e-9);
}

// Sampled densely: starts and ends at rest on the given points, moves one
// way only, and never exceeds either limit (velocity directly, acceleration
// as the change of velocity between samples).
TEST_P(ProfileTest, SampledMotionRespectsLimits) {
    const ProfileCase& c = GetParam();
    const auto p =
        TrapezoidProfile::Plan(c.start_u, c.target_u, c.max_velocity_ups, c.max_acceleration_ups2);
    const double total_s = p.DurationS();
    EXPECT_EQ(p.PositionAtU(0.0), c.start_u);
    EXPECT_EQ(p.PositionAtU(total_s), c.target_u);
    EXPECT_EQ(p.PositionAtU(total_s + 1.0), c.target_u);
    EXPECT_EQ(p.PositionAtU(-1.0), c.start_u);
    EXPECT_EQ(p.VelocityAtUps(0.0), 0.0);
    EXPECT_EQ(p.VelocityAtUps(total_s), 0.0);

    const double direction = c.target_u >= c.start_u ? 1.0 : -1.0;
    const int steps = 2000;
    const double dt = total_s / steps;
    double previous_u = c.start_u;
    double previous_v = 0.0;
    for (int i = 1; i <= steps; ++i) {
        const double t = dt * i;
        const double x = p.PositionAtU(t);
        const double v = p.VelocityAtUps(t);
        EXPECT_GE(direction * (x - previous_u), -1e-12) << "moved backwards at t=" << t;
        EXPECT_LE(std::fabs(x - previous_u), c.max_velocity_ups * dt + 1e-9) << "t=" << t;
        EXPECT_LE(std::fabs(v), c.max_velocity_ups + 1e-9) << "t=" << t;
        EXPECT_LE(std::fabs(v - previous_v), c.max_acceleration_ups2 * dt + 1e-9) << "t=" << t;
        EXPECT_GE(direction * v, 0.0) << "t=" << t;
        previous_u = x;
        previous_v = v;
    }
    // The profile is symmetric: half way in time is half way in space.
    EXPECT_NEAR(p.PositionAtU(total_s / 2), (c.start_u + c.target_u) / 2, 1e-9);
}

INSTANTIATE_TEST_SUITE_P(Cases, ProfileTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ProfileCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace vsim
