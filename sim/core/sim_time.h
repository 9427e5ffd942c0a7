// The model's clock: every time is int64 nanoseconds on one monotonic clock
// owned by the caller (see core/node.h); kNever stands for "not scheduled".
#pragma once

#include <cstdint>

namespace vsim {

constexpr int64_t kNsPerMs = 1000000;
constexpr double kNsPerS = 1e9;
constexpr int64_t kNever = INT64_MAX;

}  // namespace vsim
