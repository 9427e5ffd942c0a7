// The fleet: the simulated nodes of one process, the routing of received
// frames to them and the fault injection on the way in and out.
//
// Routing: a frame's node bits name its destination; 31 reaches every node.
// Frames of the types that nodes send (STATUS, STEPPER_STATUS, ...) are
// ignored whoever they address: they come from other nodes or simulators.
//
// Faults (all draws from one generator seeded with `seed`, so the same
// input sequence gives the same decisions):
//   drop_in_share   share of received frames ignored before routing
//   drop_out_share  share of node frames never sent
//   delay_share     share of node frames held back by delay_ns
//   silent          nodes that run but whose frames are all discarded
//   silence_at_block  a node that takes bootloader block SEQ (the first
//                   time it arrives) goes away for silence_ns: that
//                   block's answer and every frame it would send are
//                   discarded, and every frame for it is ignored; -1 = off
//
// Time and threads as in core/node.h: the caller owns the clock and calls
// from one thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <queue>
#include <random>
#include <set>
#include <vector>

#include "core/node.h"

namespace vsim {

struct FaultOptions {
    double drop_in_share = 0.0;
    double drop_out_share = 0.0;
    double delay_share = 0.0;
    int64_t delay_ns = 20 * kNsPerMs;
    std::set<uint8_t> silent;
    int silence_at_block = -1;
    int64_t silence_ns = 3000 * kNsPerMs;
};

struct FleetStats {
    uint64_t received = 0;     // frames handed to OnFrame
    uint64_t ignored = 0;      // node-sent types, or for no node of ours
    uint64_t dropped_in = 0;   // fault: received frames dropped
    uint64_t produced = 0;     // frames the nodes produced
    uint64_t dropped_out = 0;  // fault or silent node: never sent
    uint64_t delayed = 0;      // fault: held back
};

// A frame ready to go out: `msg` carries type, payload and tag; `node` is
// the sender's id for the identifier's node bits.
struct OutFrame {
    uint8_t node;
    vartel_msg_t msg;
};

// True for command types that only nodes send.
bool IsNodeSentType(vartel_cmd_type_t type);

class Fleet {
public:
    Fleet(const std::vector<uint8_t>& node_ids, const NodeOptions& node_options,
          const FaultOptions& faults, uint64_t seed, int64_t now_ns);

    // One decoded frame from the bus.
    void OnFrame(const vartel_msg_t& msg, int64_t now_ns);
    // Advances every node to `now_ns`.
    void Advance(int64_t now_ns);
    // Earliest time at which Advance or TakeDue has work (kNever: none).
    int64_t NextDeadlineNs() const;
    // Moves the frames due at `now_ns` to `out`, oldest first.
    void TakeDue(int64_t now_ns, std::vector<OutFrame>& out);

    const FleetStats& Stats() const { return stats_; }
    Node* Find(uint8_t id);

private:
    struct Pending {
        int64_t due_ns;
        uint64_t order;
        OutFrame frame;
        bool operator>(const Pending& o) const {
            return due_ns != o.due_ns ? due_ns > o.due_ns : order > o.order;
        }
    };

    void Collect(const Node& node, int64_t now_ns);
    bool Away(uint8_t id, int64_t now_ns) const;
    void MaybeGoAway(const vartel_msg_t& msg, uint8_t id, int64_t now_ns);
    bool Chance(double share);

    std::vector<std::unique_ptr<Node>> nodes_;
    FaultOptions faults_;
    std::mt19937_64 rng_;
    std::vector<vartel_msg_t> scratch_;
    std::priority_queue<Pending, std::vector<Pending>, std::greater<Pending>> pending_;
    uint64_t order_ = 0;
    std::map<uint8_t, int64_t> away_until_ns_;  // timed silence, per node (silence_at_block)
    FleetStats stats_;
};

}  // namespace vsim
