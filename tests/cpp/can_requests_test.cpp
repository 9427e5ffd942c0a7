// Requests of the engine (vartel::Connection) on can0 against nodes played
// by a raw socket (answering_nodes.h): a storm of broadcasts, repeated,
// late and missing answers in which no request may take another's answer,
// and requests while the system clock is set an hour forward and back
// every 20 ms, which must all get their answers, stamped inside their
// request's window.
//
// VARTEL_TAG_STORM_S and VARTEL_CLOCK_STEP_S set how long each runs, in
// seconds (4 and 2 by default). The clock test sets the system clock: it
// runs as root inside a test guest only (VCAN_RUN_INSIDE_VM=1, or
// VAVAZUVE_LINK_TESTS=1 where the runner says the machine is a throwaway),
// and puts the clock back as it found it.
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ack_reply.h"
#include "answering_nodes.h"
#include "engine/connection.h"

namespace {

using answering::AnsweringNodes;
using answering::Behaviour;
using answering::kMs;
using vartel::Connection;
using vartel::ReplySpec;

constexpr int64_t kHourNs = 3600 * 1000 * kMs;

bool EnvIs(const char* name, const char* value) {
    const char* v = std::getenv(name);
    return v != nullptr && std::string(v) == value;
}

int64_t SecondsFromEnv(const char* name, double fallback) {
    const char* v = std::getenv(name);
    const double s = v != nullptr ? std::atof(v) : fallback;
    return static_cast<int64_t>((s > 0 ? s : fallback) * 1e9);
}

// Skips (or fails, where can0 is required) without a usable can0.
bool Can0Missing() {
    const int fd = answering::OpenCan0();
    if (fd >= 0) {
        close(fd);
        return false;
    }
    return true;
}

#define REQUIRE_CAN0()                                                   \
    do {                                                                 \
        if (Can0Missing()) {                                             \
            if (EnvIs("VAVAZUVE_REQUIRE_CAN", "1")) FAIL() << "no can0"; \
            GTEST_SKIP() << "no can0";                                   \
        }                                                                \
    } while (0)

vartel_msg_t Delay(uint16_t value) {
    vartel_msg_t msg;
    std::memset(&msg, 0, sizeof msg);
    msg.type = DELAY;
    msg.delay.delay = value;
    return msg;
}

struct Outcomes {
    std::atomic<uint64_t> answered{0};
    std::atomic<uint64_t> no_answer{0};
    std::atomic<uint64_t> no_tag{0};
    std::atomic<uint64_t> wrong{0};    // another request's answer
    std::atomic<uint64_t> outside{0};  // stamped outside the request's window
    std::atomic<uint64_t> failed{0};   // any other result
    std::mutex mutex;
    std::vector<std::string> first_faults;

    void Fault(std::atomic<uint64_t>& count, const std::string& what) {
        ++count;
        std::lock_guard<std::mutex> lock(mutex);
        if (first_faults.size() < 5) {
            first_faults.push_back(what);
        }
    }
};

// One request of `value` to `node`; its outcome counted.
void RequestOnce(Connection& c, uint16_t value, uint8_t node, int64_t timeout_ns, int resends,
                 Outcomes& out) {
    ReceivedFrame answer;
    const int64_t start = SteadyClockNs();
    const int status =
        c.Request(Delay(value), node, AckReply(), timeout_ns, resends, answer, nullptr);
    const int64_t end = SteadyClockNs();
    if (status == vartel::kTimedOut) {
        ++out.no_answer;
        return;
    }
    if (status == -EAGAIN) {
        ++out.no_tag;
        return;
    }
    if (status != vartel::kOk) {
        out.Fault(out.failed, "status " + std::to_string(status));
        return;
    }
    vartel_msg_t got;
    std::memset(&got, 0, sizeof got);
    DecodeReceived(answer, got);
    if (got.ack.error != value || (node != 31 && got.dst_id != node)) {
        out.Fault(out.wrong, "request " + std::to_string(value) + " to node " +
                                 std::to_string(node) + " got node " + std::to_string(got.dst_id) +
                                 "'s answer to " + std::to_string(got.ack.error));
        return;
    }
    if (answer.arrival_steady_ns < start || answer.arrival_steady_ns > end) {
        out.Fault(out.outside, "answer stamped " +
                                   std::to_string((answer.arrival_steady_ns - start) / kMs) +
                                   " ms after its request's start, which lasted " +
                                   std::to_string((end - start) / kMs) + " ms");
        return;
    }
    ++out.answered;
}

std::string Faults(Outcomes& out) {
    std::lock_guard<std::mutex> lock(out.mutex);
    std::string s;
    for (const std::string& f : out.first_faults) {
        s += "\n  " + f;
    }
    return s;
}

// Broadcasts, repeated and late answers, silent nodes, resends, eight
// threads: every answer a request gets is its own.
TEST(RequestStorm, NoRequestTakesAnotherRequestsAnswer) {
    REQUIRE_CAN0();
    const int64_t run_ns = SecondsFromEnv("VARTEL_TAG_STORM_S", 4.0);
    Behaviour behaviour;
    behaviour.once = 70;
    behaviour.twice = 15;
    behaviour.late = 10;  // and 5 never
    behaviour.timeout_ns = 30 * kMs;
    const uint32_t seed = static_cast<uint32_t>(SteadyClockNs());
    AnsweringNodes nodes(behaviour, seed);
    ASSERT_TRUE(nodes.ok());
    Connection c;
    vartel::ConnectionOptions options;
    ASSERT_EQ(c.Open(options), 0);

    Outcomes out;
    std::atomic<uint32_t> next{0};
    std::atomic<uint64_t> broadcasts{0};
    const int64_t deadline = SteadyClockNs() + run_ns;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 random(seed + static_cast<uint32_t>(t) + 1);
            while (SteadyClockNs() < deadline) {
                const uint16_t value = static_cast<uint16_t>(next.fetch_add(1));
                const int draw = static_cast<int>(random() % 100);
                // 5 % broadcasts, 2 % to node 5 (silent), the rest to 1-4.
                const uint8_t node = draw < 5   ? 31
                                     : draw < 7 ? 5
                                                : static_cast<uint8_t>(1 + random() % 4);
                broadcasts += node == 31 ? 1 : 0;
                RequestOnce(c, value, node, behaviour.timeout_ns, random() % 5 == 0 ? 1 : 0, out);
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    c.Close();
    nodes.Stop();
    const answering::Counts& n = nodes.counts();
    std::printf(
        "tag storm, %.0f s, seed %u: %u requests (%llu broadcasts): %llu answered, %llu no "
        "answer, %llu no free tag, %llu wrong; nodes saw %llu request frames, sent %llu answers "
        "(%llu requests answered twice, %llu late, %llu not at all); %llu tag waits, %llu "
        "soft-held tags taken again\n",
        static_cast<double>(run_ns) / 1e9, seed, next.load(),
        static_cast<unsigned long long>(broadcasts.load()),
        static_cast<unsigned long long>(out.answered.load()),
        static_cast<unsigned long long>(out.no_answer.load()),
        static_cast<unsigned long long>(out.no_tag.load()),
        static_cast<unsigned long long>(out.wrong.load()),
        static_cast<unsigned long long>(n.requests), static_cast<unsigned long long>(n.answers),
        static_cast<unsigned long long>(n.repeated), static_cast<unsigned long long>(n.late),
        static_cast<unsigned long long>(n.silent),
        static_cast<unsigned long long>(c.tags().waits()),
        static_cast<unsigned long long>(c.tags().soft_reuses()));
    EXPECT_EQ(out.wrong.load(), 0U) << Faults(out);
    EXPECT_EQ(out.failed.load(), 0U) << Faults(out);
    EXPECT_GT(out.answered.load(), 0U);
    EXPECT_GT(n.repeated + n.late, 0U) << "the storm had no repeated or late answer";
}

// Sets the system clock an hour forward and back, in turn, every 20 ms
// from its own thread, and back to where it was when stopped.
class ClockStepper {
public:
    ClockStepper() {
        const int64_t system_ns = SystemClockNs();
        offset_ns_ = system_ns - SteadyClockNs();
        thread_ = std::thread([this] { Run(); });
    }
    ~ClockStepper() { Stop(); }
    ClockStepper(const ClockStepper&) = delete;
    ClockStepper& operator=(const ClockStepper&) = delete;

    void Stop() {
        stop_.store(true);
        if (thread_.joinable()) {
            thread_.join();
            Set(0);
        }
    }
    int steps() const { return steps_.load(); }
    int failures() const { return failures_.load(); }

private:
    void Set(int64_t by_ns) {
        const int64_t ns = SteadyClockNs() + offset_ns_ + by_ns;
        timespec at{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        if (clock_settime(CLOCK_REALTIME, &at) == 0) {
            ++steps_;
        } else {
            ++failures_;
        }
    }
    void Run() {
        const int64_t cycle[] = {kHourNs, 0, -kHourNs, 0};
        for (int k = 0; !stop_.load(); ++k) {
            Set(cycle[k % 4]);
            timespec pause{0, 20 * kMs};
            (void)clock_nanosleep(CLOCK_MONOTONIC, 0, &pause, nullptr);
        }
    }

    int64_t offset_ns_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> steps_{0};
    std::atomic<int> failures_{0};
    std::thread thread_;
};

TEST(ClockSteps, EveryAnswerArrivesStampedInItsRequestsWindow) {
    if (!(EnvIs("VCAN_RUN_INSIDE_VM", "1") || EnvIs("VAVAZUVE_LINK_TESTS", "1")) ||
        geteuid() != 0) {
        GTEST_SKIP() << "sets the system clock: as root in a test guest only";
    }
    REQUIRE_CAN0();
    const int64_t run_ns = SecondsFromEnv("VARTEL_CLOCK_STEP_S", 2.0);
    AnsweringNodes nodes(Behaviour{}, 1);
    ASSERT_TRUE(nodes.ok());
    Connection c;
    vartel::ConnectionOptions options;
    ASSERT_EQ(c.Open(options), 0);
    Outcomes out;
    std::atomic<uint32_t> next{0};
    {
        ClockStepper stepper;
        // One requester (it reads the socket itself), then three (the
        // reader thread hands the answers over).
        for (int requesters : {1, 3}) {
            const int64_t deadline = SteadyClockNs() + run_ns / 2;
            std::vector<std::thread> threads;
            for (int t = 0; t < requesters; ++t) {
                threads.emplace_back([&] {
                    while (SteadyClockNs() < deadline) {
                        const uint32_t k = next.fetch_add(1);
                        RequestOnce(c, static_cast<uint16_t>(k), static_cast<uint8_t>(1 + k % 4),
                                    500 * kMs, 0, out);
                    }
                });
            }
            for (std::thread& t : threads) {
                t.join();
            }
        }
        stepper.Stop();
        std::printf(
            "clock steps, %.0f s: %d sets of the clock, %u requests: %llu answered in their "
            "window, %llu no answer, %llu stamped outside their window\n",
            static_cast<double>(run_ns) / 1e9, stepper.steps(), next.load(),
            static_cast<unsigned long long>(out.answered.load()),
            static_cast<unsigned long long>(out.no_answer.load()),
            static_cast<unsigned long long>(out.outside.load()));
        EXPECT_EQ(stepper.failures(), 0);
        EXPECT_GT(stepper.steps(), 4);
    }
    EXPECT_EQ(out.no_answer.load(), 0U);
    EXPECT_EQ(out.outside.load(), 0U) << Faults(out);
    EXPECT_EQ(out.wrong.load() + out.failed.load() + out.no_tag.load(), 0U) << Faults(out);
    EXPECT_GT(out.answered.load(), 0U);
}

}  // namespace
