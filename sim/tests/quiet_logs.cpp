// The node logs every state change at info: the simulator's tests keep
// their output to failures. Linked into sim_tests once for all its files.
#include <spdlog/spdlog.h>

namespace {

const bool kQuietLogs = [] {
    spdlog::set_level(spdlog::level::err);
    return true;
}();

}  // namespace
