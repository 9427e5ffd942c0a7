// Shared by the files that implement Connection (engine/connection.h):
// what more than one of them needs and no user of the class should see.
// Each part is named in the file that defines it.
#pragma once

#include <cstdint>

namespace vartel {
namespace connection_internal {

// Lead's result when it stepped down before the answer came
// (engine/leading_reads.cpp; Request waits as usual then).
constexpr int kNotYet = 1;

// Arms `fd` (a CLOCK_REALTIME timerfd) to turn readable when the clock is
// set: an absolute expiry that never comes, cancelled on a set. False when
// it could not be armed (engine/read_loop.cpp).
bool ArmClockWatch(int fd);

// The socket's count of dropped frames (sk_drops), or 0 where unknown
// (engine/connection_socket.cpp).
uint64_t KernelDrops(int fd);

}  // namespace connection_internal
}  // namespace vartel
