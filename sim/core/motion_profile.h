// Trapezoidal velocity profile of one point-to-point move: constant
// acceleration up to the peak velocity, cruise, constant deceleration to
// rest at the target. Short moves never reach the velocity limit and become
// triangular.
//
// Units are the caller's: positions in u, velocities in u/s, accelerations
// in u/s^2, times in seconds. A plain value; pure functions; any thread.
#pragma once

namespace vsim {

class TrapezoidProfile {
public:
    // Plans the move from `start_u` to `target_u`. Both limits must be
    // finite and > 0 (the caller validates; the node model refuses a move
    // without usable limits). A zero-length move has duration 0.
    static TrapezoidProfile Plan(double start_u, double target_u, double max_velocity_ups,
                                 double max_acceleration_ups2);

    double StartU() const { return start_u_; }
    double TargetU() const { return target_u_; }
    double DurationS() const { return 2.0 * accel_time_s_ + cruise_time_s_; }
    double PeakVelocityUps() const { return peak_velocity_ups_; }
    double AccelTimeS() const { return accel_time_s_; }
    double CruiseTimeS() const { return cruise_time_s_; }

    // Position and signed velocity `t_s` seconds after the start; t is
    // clamped to [0, DurationS()], and at the end the position is exactly
    // the target.
    double PositionAtU(double t_s) const;
    double VelocityAtUps(double t_s) const;

private:
    double start_u_ = 0.0;
    double target_u_ = 0.0;
    double direction_ = 1.0;  // +1 or -1
    double acceleration_ups2_ = 0.0;
    double peak_velocity_ups_ = 0.0;
    double accel_time_s_ = 0.0;
    double cruise_time_s_ = 0.0;
};

}  // namespace vsim
