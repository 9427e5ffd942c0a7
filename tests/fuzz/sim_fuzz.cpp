// libFuzzer target: the simulated fleet (sim/core) fed arbitrary frames.
//
// Input: records of 1 + 72 bytes: a time step (0-255 ms, then the fleet
// advances and hands out what is due) and a raw canfd_frame decoded as the
// program decodes it. Three nodes (1-3) with sensors on and every fault
// off. Any crash, leak, sanitizer report or hang is a finding; at the end
// a heartbeat must still be answered by every node not rebooting.
#include <spdlog/spdlog.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/fleet.h"
#include "protocol/vartel_commands.h"
#include "protocol/vartel_msg.h"

namespace {

constexpr std::size_t kRecordBytes = 1 + kCanFdFrameBytes;

const bool kQuiet = [] {
    spdlog::set_level(spdlog::level::off);
    return true;
}();

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    (void)kQuiet;
    int64_t now_ns = 5LL * 24 * 3600 * 1000000000LL;  // a host up five days
    vsim::Fleet fleet({1, 2, 3}, vsim::NodeOptions{}, vsim::FaultOptions{}, 1, now_ns);
    std::vector<vsim::OutFrame> out;
    for (std::size_t at = 0; at + kRecordBytes <= size; at += kRecordBytes) {
        now_ns += static_cast<int64_t>(data[at]) * vsim::kNsPerMs;
        fleet.Advance(now_ns);
        fleet.TakeDue(now_ns, out);
        uint8_t frame[kCanFdFrameBytes];
        std::memcpy(frame, data + at + 1, sizeof frame);
        vartel_msg_t msg;
        std::memset(&msg, 0, sizeof msg);
        DecodeFrame(frame, msg);
        fleet.OnFrame(msg, now_ns);
        out.clear();
    }
    // Leave any reboot behind, then a heartbeat.
    now_ns += 2000 * vsim::kNsPerMs;
    fleet.Advance(now_ns);
    fleet.TakeDue(now_ns, out);
    out.clear();
    vartel_msg_t heartbeat = BuildHeartbeat();
    heartbeat.dst_id = kVartelBroadcastNode;
    fleet.OnFrame(heartbeat, now_ns);
    fleet.TakeDue(now_ns, out);
    std::size_t statuses = 0;
    for (const vsim::OutFrame& f : out) {
        statuses += f.msg.type == STATUS ? 1 : 0;
    }
    if (statuses != 3) {
        __builtin_trap();
    }
    return 0;
}
