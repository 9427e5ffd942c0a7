#include "core/fleet.h"

#include <algorithm>

#include "core/sim_log.h"
#include "protocol/command_table.h"

namespace vsim {

bool IsNodeSentType(vartel_cmd_type_t type) {
    // A type missing from the table counts as not node-sent, so it is still routed.
    const VartelCommandDesc* c = FindVartelCommand(type);
    return c != nullptr && c->direction == VartelDirection::kNodeToHost;
}

Fleet::Fleet(const std::vector<uint8_t>& node_ids, const NodeOptions& node_options,
             const FaultOptions& faults, uint64_t seed, int64_t now_ns)
    : faults_(faults), rng_(seed) {
    for (uint8_t id : node_ids) {
        nodes_.push_back(std::make_unique<Node>(id, node_options, seed, now_ns));
    }
}

Node* Fleet::Find(uint8_t id) {
    for (auto& node : nodes_) {
        if (node->Id() == id) {
            return node.get();
        }
    }
    return nullptr;
}

bool Fleet::Chance(double share) {
    // A share of 0 takes no draw, so switching a fault on or off shifts the random sequence the
    // other faults see.
    if (share <= 0.0) {
        return false;
    }
    std::uniform_real_distribution<double> d(0.0, 1.0);
    return d(rng_) < share;
}

void Fleet::OnFrame(const vartel_msg_t& msg, int64_t now_ns) {
    ++stats_.received;
    if (IsNodeSentType(msg.type)) {
        ++stats_.ignored;
        return;
    }
    if (Chance(faults_.drop_in_share)) {
        ++stats_.dropped_in;
        log::debug("fault: dropped incoming type {} for node {}", +msg.type, +msg.dst_id);
        return;
    }
    bool delivered = false;
    for (auto& node : nodes_) {
        if (msg.dst_id == kVartelBroadcastNode || msg.dst_id == node->Id()) {
            if (Away(node->Id(), now_ns)) {
                ++stats_.dropped_in;
                delivered = true;
                continue;
            }
            node->OnMessage(msg, now_ns, scratch_);
            MaybeGoAway(msg, node->Id(), now_ns);
            Collect(*node, now_ns);
            delivered = true;
        }
    }
    if (!delivered) {
        ++stats_.ignored;
    }
}

void Fleet::Advance(int64_t now_ns) {
    for (auto& node : nodes_) {
        if (node->NextDeadlineNs() <= now_ns) {
            node->Advance(now_ns, scratch_);
            Collect(*node, now_ns);
        }
    }
}

bool Fleet::Away(uint8_t id, int64_t now_ns) const {
    const auto it = away_until_ns_.find(id);
    return it != away_until_ns_.end() && now_ns < it->second;
}

void Fleet::MaybeGoAway(const vartel_msg_t& msg, uint8_t id, int64_t now_ns) {
    if (faults_.silence_at_block < 0 || msg.type != BOOTLOADER_DATA ||
        away_until_ns_.count(id) != 0) {
        return;
    }
    const int seq = msg.bootloader_data.data[0] | (msg.bootloader_data.data[1] << 8);
    if (seq == faults_.silence_at_block) {
        away_until_ns_[id] = now_ns + faults_.silence_ns;
        spdlog::info("fault: node {} silent for {} ms after block {}", +id,
                     faults_.silence_ns / kNsPerMs, seq);
    }
}

void Fleet::Collect(const Node& node, int64_t now_ns) {
    const bool silent = faults_.silent.count(node.Id()) != 0 || Away(node.Id(), now_ns);
    for (const vartel_msg_t& msg : scratch_) {
        ++stats_.produced;
        if (silent || Chance(faults_.drop_out_share)) {
            ++stats_.dropped_out;
            log::debug("fault: node {} frame type {} not sent", +node.Id(), +msg.type);
            continue;
        }
        int64_t due = now_ns;
        if (Chance(faults_.delay_share)) {
            ++stats_.delayed;
            due += faults_.delay_ns;
        }
        pending_.push(Pending{due, order_++, OutFrame{node.Id(), msg}});
    }
    scratch_.clear();
}

int64_t Fleet::NextDeadlineNs() const {
    int64_t next = pending_.empty() ? kNever : pending_.top().due_ns;
    for (const auto& node : nodes_) {
        next = std::min(next, node->NextDeadlineNs());
    }
    return next;
}

void Fleet::TakeDue(int64_t now_ns, std::vector<OutFrame>& out) {
    while (!pending_.empty() && pending_.top().due_ns <= now_ns) {
        out.push_back(pending_.top().frame);
        pending_.pop();
    }
}

}  // namespace vsim
