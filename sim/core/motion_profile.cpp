/*
 * Turns a point-to-point move into a ramp time, a cruise time and a peak velocity, then works out
 * position and velocity at a given time in closed form. Plan stores these values once; the two
 * evaluators read them and change nothing, so samples can be taken in any order. Distances are
 * handled unsigned, and the direction is applied at the end.
 */
#include "core/motion_profile.h"

#include <algorithm>
#include <cmath>

namespace vsim {

TrapezoidProfile TrapezoidProfile::Plan(double start_u, double target_u, double max_velocity_ups,
                                        double max_acceleration_ups2) {
    TrapezoidProfile p;
    p.start_u_ = start_u;
    p.target_u_ = target_u;
    p.direction_ = target_u >= start_u ? 1.0 : -1.0;
    p.acceleration_ups2_ = max_acceleration_ups2;
    const double distance_u = std::fabs(target_u - start_u);
    if (distance_u == 0.0) {
        return p;
    }
    // Distance needed to reach the velocity limit and to brake from it.
    const double ramp_u = max_velocity_ups * max_velocity_ups / (2.0 * max_acceleration_ups2);
    // The two ramps alone cover the distance, so the peak follows from v = sqrt(d * a). For d = 1
    // with limits 10 and 4, ramp_u is 12.5, the peak 2 and each ramp 0.5 s.
    if (2.0 * ramp_u >= distance_u) {
        p.peak_velocity_ups_ = std::sqrt(distance_u * max_acceleration_ups2);
        p.accel_time_s_ = p.peak_velocity_ups_ / max_acceleration_ups2;
        p.cruise_time_s_ = 0.0;
    } else {
        p.peak_velocity_ups_ = max_velocity_ups;
        p.accel_time_s_ = max_velocity_ups / max_acceleration_ups2;
        p.cruise_time_s_ = (distance_u - 2.0 * ramp_u) / max_velocity_ups;
    }
    return p;
}

double TrapezoidProfile::PositionAtU(double t_s) const {
    const double total_s = DurationS();
    if (t_s >= total_s) {
        return target_u_;
    }
    t_s = std::max(t_s, 0.0);
    const double a = acceleration_ups2_;
    const double ramp_u = 0.5 * a * accel_time_s_ * accel_time_s_;
    double travelled_u;
    if (t_s < accel_time_s_) {
        travelled_u = 0.5 * a * t_s * t_s;
    } else if (t_s < accel_time_s_ + cruise_time_s_) {
        travelled_u = ramp_u + peak_velocity_ups_ * (t_s - accel_time_s_);
    } else {
        // Braking is measured back from the target: with d = 10 and limits 2 and 1 the move lasts
        // 7 s, so at 6 s it has travelled 10 - 0.5 = 9.5.
        const double left_s = total_s - t_s;
        travelled_u = std::fabs(target_u_ - start_u_) - 0.5 * a * left_s * left_s;
    }
    return start_u_ + direction_ * travelled_u;
}

double TrapezoidProfile::VelocityAtUps(double t_s) const {
    const double total_s = DurationS();
    if (t_s <= 0.0 || t_s >= total_s) {
        return 0.0;
    }
    double speed_ups;
    if (t_s < accel_time_s_) {
        speed_ups = acceleration_ups2_ * t_s;
    } else if (t_s < accel_time_s_ + cruise_time_s_) {
        speed_ups = peak_velocity_ups_;
    } else {
        speed_ups = acceleration_ups2_ * (total_s - t_s);
    }
    return direction_ * speed_ups;
}

}  // namespace vsim
