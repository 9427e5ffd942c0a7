// Nodes played on can0 by a raw socket of the test's own: they answer every
// DELAY request to nodes 1-4 (node 31: each of them) with an ACKNOWLEDGE of
// the request's tag whose error is the request's delay value, so the
// requester can tell its own answer from another request's. How each node
// answers each request is drawn from a Behaviour: once (within 2 ms; a
// broadcast's answers within 0.3 of its timeout), twice (the second within
// 0.3 of the request's timeout), late (after its timeout) or not at all.
// Node 5 never answers.
//
// Threads: one thread of its own reads the requests and sends the answers
// when due; Stop (or the destructor) ends it. The counts are read after Stop.
#pragma once

#include <linux/can.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <queue>
#include <random>
#include <thread>
#include <vector>

#include "bus/received_frame.h"
#include "protocol/vartel_msg.h"

namespace answering {

constexpr int64_t kMs = 1000000;

// A raw CAN FD socket on can0, or -1.
inline int OpenCan0() {
    const int fd = socket(PF_CAN, SOCK_RAW | SOCK_CLOEXEC, CAN_RAW);
    if (fd < 0) {
        return -1;
    }
    const int on = 1;
    (void)setsockopt(fd, SOL_CAN_RAW, CAN_RAW_FD_FRAMES, &on, sizeof on);
    const int size = 8 << 20;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) < 0) {
        (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    sockaddr_can addr{};
    addr.can_family = AF_CAN;
    addr.can_ifindex = static_cast<int>(if_nametoindex("can0"));
    if (addr.can_ifindex == 0 ||
        bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Shares out of 100 of each way to answer; the rest: not at all.
struct Behaviour {
    int once = 100;
    int twice = 0;
    int late = 0;
    int64_t timeout_ns = 100 * kMs;  // the requests' timeout
};

struct Counts {
    uint64_t requests = 0;  // request frames seen
    uint64_t answers = 0;   // answers sent, repeats and late ones included
    uint64_t repeated = 0;
    uint64_t late = 0;
    uint64_t silent = 0;
};

class AnsweringNodes {
public:
    AnsweringNodes(Behaviour behaviour, uint32_t seed)
        : behaviour_(behaviour), random_(seed), fd_(OpenCan0()) {
        if (fd_ >= 0) {
            thread_ = std::thread([this] { Run(); });
        }
    }
    ~AnsweringNodes() { Stop(); }
    AnsweringNodes(const AnsweringNodes&) = delete;
    AnsweringNodes& operator=(const AnsweringNodes&) = delete;

    bool ok() const { return fd_ >= 0; }
    void Stop() {
        stop_.store(true);
        if (thread_.joinable()) {
            thread_.join();
        }
        if (fd_ >= 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    const Counts& counts() const { return counts_; }

private:
    struct Due {
        int64_t at_ns;
        canfd_frame frame;
        bool operator<(const Due& other) const { return at_ns > other.at_ns; }  // earliest first
    };

    // `spread_ns`: the first answer comes within that long.
    void Schedule(uint8_t node, uint8_t tag, uint16_t value, int64_t now, int64_t spread_ns) {
        Due due{};
        due.frame.can_id = static_cast<canid_t>(ACKNOWLEDGE) << 5 | node;
        due.frame.len = 5;
        due.frame.flags = CANFD_FDF;
        const int32_t error = value;
        std::memcpy(due.frame.data, &error, sizeof error);
        due.frame.data[4] = tag;
        const int64_t timeout = behaviour_.timeout_ns;
        const int draw = static_cast<int>(random_() % 100);
        const auto within = [&](int64_t lo, int64_t hi) {
            return lo + static_cast<int64_t>(random_() % static_cast<uint64_t>(hi - lo + 1));
        };
        if (draw < behaviour_.once) {
            due.at_ns = now + within(0, spread_ns);
            queue_.push(due);
        } else if (draw < behaviour_.once + behaviour_.twice) {
            due.at_ns = now + within(0, spread_ns);
            queue_.push(due);
            due.at_ns = within(due.at_ns, now + timeout * 3 / 10);  // a repeat, in the window
            queue_.push(due);
            ++counts_.repeated;
        } else if (draw < behaviour_.once + behaviour_.twice + behaviour_.late) {
            due.at_ns = now + timeout + within(20 * kMs, 400 * kMs);
            queue_.push(due);
            ++counts_.late;
        } else {
            ++counts_.silent;
        }
    }

    void Run() {
        while (!stop_.load()) {
            int64_t now = SteadyClockNs();
            while (!queue_.empty() && queue_.top().at_ns <= now) {
                const Due due = queue_.top();
                queue_.pop();
                if (write(fd_, &due.frame, sizeof due.frame) == sizeof due.frame) {
                    ++counts_.answers;
                }
            }
            const int64_t wait_ns =
                queue_.empty() ? 10 * kMs : std::min<int64_t>(queue_.top().at_ns - now, 10 * kMs);
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>((wait_ns + kMs - 1) / kMs)) <= 0) {
                continue;
            }
            canfd_frame frame;
            while (recv(fd_, &frame, sizeof frame, MSG_DONTWAIT) > 0) {
                const uint32_t id = frame.can_id & CAN_SFF_MASK;
                if ((frame.can_id & (CAN_EFF_FLAG | CAN_RTR_FLAG)) != 0 || id >> 5 != DELAY) {
                    continue;
                }
                ++counts_.requests;
                const uint8_t node = id & 31;
                uint16_t value = 0;
                std::memcpy(&value, frame.data, sizeof value);
                const uint8_t tag = frame.data[2];
                now = SteadyClockNs();
                // A broadcast's answers spread over a share of its window.
                const int64_t spread = node == 31 ? behaviour_.timeout_ns * 3 / 10 : 2 * kMs;
                for (uint8_t n = 1; n <= 4; ++n) {
                    if (node == n || node == 31) {
                        Schedule(n, tag, value, now, spread);
                    }
                }
            }
        }
    }

    Behaviour behaviour_;
    std::mt19937 random_;
    int fd_;
    std::atomic<bool> stop_{false};
    std::priority_queue<Due> queue_;
    Counts counts_;
    std::thread thread_;
};

}  // namespace answering
