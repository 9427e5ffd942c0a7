// ReadGate without a socket: who may read, when a parked reader comes back,
// and how a consumer's sleep tells the gate. No CAN needed.
#include "engine/read_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "engine/dispatcher.h"

namespace {

using vartel::ReadGate;
using Clock = std::chrono::steady_clock;
constexpr int64_t kMs = 1000000;

double SecondsSince(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Runs Park in a thread of its own; `returned` turns true when it is back.
struct ParkedReader {
    ReadGate& gate;
    std::atomic<bool> returned{false};
    std::thread thread;
    ParkedReader(ReadGate& g, int64_t first_ns, int64_t max_ns) : gate(g) {
        thread = std::thread([this, first_ns, max_ns] {
            gate.Park(first_ns, max_ns);
            returned = true;
        });
    }
    bool ReturnsWithin(double seconds) {
        const auto t0 = Clock::now();
        while (!returned && SecondsSince(t0) < seconds) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return returned;
    }
    ~ParkedReader() {
        gate.Stop();
        thread.join();
    }
};

TEST(ReadGate, OneHolderAtATimeAndNoLeaderWhileSomeoneSleeps) {
    ReadGate gate;
    ASSERT_TRUE(gate.TryLead());
    EXPECT_FALSE(gate.TakeForReader());
    EXPECT_FALSE(gate.TryLead());
    gate.StepDown();
    ASSERT_TRUE(gate.TakeForReader());
    EXPECT_FALSE(gate.TryLead());
    gate.ReleaseReader();
    gate.BeforeSleep();
    EXPECT_FALSE(gate.TryLead()) << "a request read while another thread waited for the reader";
    gate.AfterSleep();
    EXPECT_TRUE(gate.TryLead());
    gate.StepDown();
    EXPECT_EQ(gate.leads(), 2u);
    gate.Stop();
    EXPECT_FALSE(gate.TryLead());
}

TEST(ReadGate, ParkedReaderComesBackWhenSomeoneSleepsOrTheLeaderLeavesSleepers) {
    ReadGate gate;
    ASSERT_TRUE(gate.TryLead());
    {
        // Parked under a leader: a sleeper does not call it back (the
        // leader reads for it), the leader's leaving does.
        ParkedReader reader(gate, 10 * kMs, 10 * kMs);
        gate.BeforeSleep();
        EXPECT_FALSE(reader.ReturnsWithin(0.1));
        gate.StepDown();
        EXPECT_TRUE(reader.ReturnsWithin(5.0));
        gate.AfterSleep();
    }
    ReadGate idle;
    ASSERT_TRUE(idle.TryLead());
    idle.StepDown();
    {
        // Nobody leads: a sleeper calls the reader back at once, well
        // before its hour-long idle period ends.
        ParkedReader reader(idle, 3600000 * kMs, 3600000 * kMs);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        idle.BeforeSleep();
        EXPECT_TRUE(reader.ReturnsWithin(5.0));
        idle.AfterSleep();
    }
}

TEST(ReadGate, ParkedReaderStaysWhileRequestsLeadAndComesBackAfter) {
    // Periods long enough that no stall of a busy machine between two
    // leads outlasts one.
    ReadGate gate;
    ParkedReader reader(gate, 200 * kMs, 1000 * kMs);
    const auto t0 = Clock::now();
    while (SecondsSince(t0) < 0.6) {
        ASSERT_TRUE(gate.TryLead());
        gate.StepDown();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_FALSE(reader.returned) << "the reader left its park while requests kept reading";
    EXPECT_TRUE(reader.ReturnsWithin(5.0)) << "the reader never came back by itself";
}

TEST(ReadGate, ShutWaitsForTheLeaderAndThenNobodyReads) {
    ReadGate gate;
    ASSERT_TRUE(gate.TryLead());
    std::atomic<bool> shut{false};
    std::thread closer([&] {
        gate.Shut();
        shut = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(shut);
    gate.StepDown();
    closer.join();
    EXPECT_FALSE(gate.TakeForReader());
    EXPECT_FALSE(gate.TryLead());
}

// A consumer of a dispatcher with a gate tells it when its wait sleeps.
TEST(ReadGate, AConsumersSleepCountsAsAWaiter) {
    auto gate = std::make_shared<ReadGate>();
    vartel::Dispatcher dispatcher;
    dispatcher.set_gate(gate);
    auto consumer = dispatcher.Add(vartel::FrameFilter{}, 4);
    std::atomic<bool> done{false};
    std::thread waiter([&] {
        ReceivedFrame frame;
        (void)consumer->Take(frame, 2000 * kMs, nullptr);
        done = true;
    });
    const auto t0 = Clock::now();
    bool refused = false;
    while (!done && SecondsSince(t0) < 1.5) {
        if (gate->TryLead()) {
            gate->StepDown();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        } else {
            refused = true;
            break;
        }
    }
    EXPECT_TRUE(refused) << "a request would read while a consumer waits for the reader";
    consumer->Close();
    waiter.join();
    EXPECT_TRUE(gate->TryLead());
}

}  // namespace
