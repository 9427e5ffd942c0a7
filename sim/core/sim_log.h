// The node model's log lines: spdlog's default logger, behind a level of the
// model's own. vartel-sim leaves that level open (its logger's level rules);
// the in-process bus (inproc/sim_bus.h) sets it, so that the nodes' lines
// in a host program are filtered apart from the host library's own, which
// share the default logger. Threads: the level is an atomic, read at every
// line; the last setter wins (one level per process).
#pragma once

#include <spdlog/spdlog.h>

#include <atomic>
#include <utility>

namespace vsim {
namespace log {

inline std::atomic<int>& Level() {
    static std::atomic<int> level{spdlog::level::trace};
    return level;
}

inline void SetLevel(spdlog::level::level_enum level) { Level().store(level); }

template <typename... Args>
void debug(spdlog::format_string_t<Args...> format, Args&&... args) {
    if (Level().load(std::memory_order_relaxed) <= spdlog::level::debug) {
        spdlog::debug(format, std::forward<Args>(args)...);
    }
}

template <typename... Args>
void info(spdlog::format_string_t<Args...> format, Args&&... args) {
    if (Level().load(std::memory_order_relaxed) <= spdlog::level::info) {
        spdlog::info(format, std::forward<Args>(args)...);
    }
}

template <typename... Args>
void warn(spdlog::format_string_t<Args...> format, Args&&... args) {
    if (Level().load(std::memory_order_relaxed) <= spdlog::level::warn) {
        spdlog::warn(format, std::forward<Args>(args)...);
    }
}

}  // namespace log
}  // namespace vsim
