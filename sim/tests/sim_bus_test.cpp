// The in-process bus (inproc/sim_bus.h): fed connections answered by the
// fleet, one bus seen alike by every connection, frames due later from the
// pump, link down and up, close, and the shared command line.
#include "inproc/sim_bus.h"

#include <getopt.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "protocol/can_id.h"

namespace {

using vartel::Connection;
using vartel::ReplySpec;

constexpr int64_t kWaitNs = 5000000000;  // only a fault waits this long

// Takes the arguments without the program name and puts that in front, since getopt starts reading
// at index 1. argv points into the strings of args, so the insert has to come before the loop: a
// later one could move the strings and leave the pointers dangling.
vsim::SimOptions Options(std::vector<std::string> args) {
    args.insert(args.begin(), "vartel-sim");
    std::vector<char*> argv;
    for (std::string& a : args) {
        argv.push_back(&a[0]);
    }
    // Ends the array with a null pointer as main's argv does; argc leaves it out. Three arguments
    // make args.size() 4 and argv five entries long.
    argv.push_back(nullptr);
    vsim::SimOptions o;
    EXPECT_EQ(vsim::ParseOptionsOrThrow(static_cast<int>(args.size()), argv.data(), o), 0);
    return o;
}

// Fields the caller leaves alone are 0, which also makes the encoded bytes repeatable for the wire
// comparison below.
vartel_msg_t Command(vartel_cmd_type_t type) {
    vartel_msg_t msg;
    std::memset(&msg, 0, sizeof msg);
    msg.type = type;
    return msg;
}

// The ACKNOWLEDGE bit goes in twice: as the type waited for and as a type whose tag must match.
// The tag itself is assigned by Request, so another request's acknowledgement does not end the
// wait.
ReplySpec AckReply() {
    return ReplySpec::Of(1ULL << ACKNOWLEDGE, 1ULL << ACKNOWLEDGE, -1, true, 0, 0);
}

// Cleared first because a short frame fills only part of the record; the rest then reads as 0
// instead of stack contents.
vartel_msg_t Decoded(const ReceivedFrame& f) {
    vartel_msg_t msg;
    std::memset(&msg, 0, sizeof msg);
    DecodeReceived(f, msg);
    return msg;
}

// The tests subscribe before they send, so no frame they look for can pass before the consumer
// exists.
std::shared_ptr<vartel::Consumer> RawConsumer(Connection& c) {
    vartel::FrameFilter raw;
    raw.raw = true;
    return c.Subscribe(raw, 1024);
}

TEST(SimBus, EveryConnectionSeesTheNodesAndTheOthersInOneOrder) {
    vsim::SimBus bus(Options({"--nodes", "1-2", "--sensors-off"}));
    Connection a;
    Connection b;
    ASSERT_EQ(bus.Attach(a, "sim", false), 0);
    ASSERT_EQ(bus.Attach(b, "sim", false), 0);
    EXPECT_EQ(bus.Attach(a, "sim", false), -EALREADY);
    const auto seen_by_a = RawConsumer(a);
    const auto seen_by_b = RawConsumer(b);

    ReceivedFrame answer;
    ASSERT_EQ(a.Request(Command(DELAY), 2, AckReply(), kWaitNs, 0, answer, nullptr), 0);
    const vartel_msg_t ack = Decoded(answer);
    EXPECT_EQ(ack.type, ACKNOWLEDGE);
    EXPECT_EQ(ack.dst_id, 2);
    EXPECT_EQ(ack.ack.error, 0);

    // b: a's command, then the node's answer, as on one can0.
    ReceivedFrame f;
    ASSERT_EQ(seen_by_b->Take(f, kWaitNs, nullptr), 0);
    EXPECT_EQ(Decoded(f).type, DELAY);
    EXPECT_EQ(Decoded(f).dst_id, 2);
    ASSERT_EQ(seen_by_b->Take(f, kWaitNs, nullptr), 0);
    // The answer byte for byte as vartel-sim writes it onto vcan.
    vartel_msg_t expected = Command(ACKNOWLEDGE);
    // The tag was chosen inside Request, so it is taken from the answer that a received; b must
    // have seen the same one.
    expected.uuid = ack.uuid;
    uint8_t wire[kCanFdFrameBytes];
    EncodeFrame(expected, 2, wire);
    // The flags byte follows the length byte, as in canfd_frame. The FDF flag is added by hand to
    // what EncodeFrame wrote.
    wire[kCanFrameLengthOffset + 1] |= vartel_id::kFdFdf;
    // Compares the header and the used data only: with 5 data bytes behind an 8-byte header, 13
    // bytes. What follows them in the buffer is left out.
    EXPECT_EQ(std::memcmp(f.bytes, wire, kCanFrameDataOffset + wire[kCanFrameLengthOffset]), 0);
    EXPECT_EQ(f.read_bytes, kCanFdFrameBytes);
    // a: not its own frame (no receive_own), only the answer.
    ASSERT_EQ(seen_by_a->Take(f, kWaitNs, nullptr), 0);
    EXPECT_EQ(Decoded(f).type, ACKNOWLEDGE);
    EXPECT_EQ(seen_by_a->size(), 0U);

    // The counts are per frame on the bus, not per receiver: a's command counts once although b
    // saw it too.
    const vsim::SimBusStats s = bus.Stats();
    EXPECT_EQ(s.host_frames, 1U);
    EXPECT_EQ(s.node_frames_sent, 1U);
    EXPECT_EQ(s.fleet.received, 1U);
}

TEST(SimBus, FramesDueLaterComeWithoutAnotherSend) {
    vsim::SimBus bus(Options({"--nodes", "1", "--sensors-off", "--home-distance", "0.1"}));
    Connection c;
    ASSERT_EQ(bus.Attach(c, "sim", false), 0);
    vartel::FrameFilter statuses;
    // Keeps the ACKNOWLEDGE out of this consumer; Request picks that up by itself.
    statuses.type_mask = 1ULL << STEPPER_STATUS;
    const auto consumer = c.Subscribe(statuses, 1024);
    ReceivedFrame answer;
    ASSERT_EQ(c.Request(Command(STEPPER_HOME), 1, AckReply(), kWaitNs, 0, answer, nullptr), 0);
    // Nothing is sent in this loop, so each status has to come from the bus's own pump. Statuses
    // from before the end of homing are passed over, and kWaitNs limits the gap between two
    // statuses, not the whole loop.
    for (;;) {
        ReceivedFrame f;
        ASSERT_EQ(consumer->Take(f, kWaitNs, nullptr), 0) << "no homed status";
        const vartel_msg_t m = Decoded(f);
        if (m.stepper_status.homing_status == 2) {
            EXPECT_EQ(m.stepper_status.status, 0);
            break;
        }
    }
}

TEST(SimBus, LinkDownEndsWaitsAndFailsSendsUntilUp) {
    vsim::SimBus bus(Options({"--nodes", "1-2", "--sensors-off", "--silent", "2"}));
    Connection c;
    ASSERT_EQ(bus.Attach(c, "sim", false), 0);
    auto waiting = std::async(std::launch::async, [&] {
        ReceivedFrame answer;
        return c.Request(Command(DELAY), 2, AckReply(), kWaitNs, 0, answer, nullptr);
    });
    // The silent node never answers: the request waits until the link goes.
    while (bus.Stats().fleet.received == 0) {
        std::this_thread::yield();
    }
    // The fleet has counted the request by now, so the error below ends a wait in progress. With
    // the link down any earlier, the send itself could fail with the same code.
    bus.SetLink(false);
    EXPECT_EQ(waiting.get(), -ENETDOWN);
    EXPECT_FALSE(bus.link_up());
    EXPECT_EQ(c.Send(Command(DELAY), 1), -ENETDOWN);
    // The same connection works again without another Attach.
    bus.SetLink(true);
    ReceivedFrame answer;
    EXPECT_EQ(c.Request(Command(DELAY), 1, AckReply(), kWaitNs, 0, answer, nullptr), 0);
    EXPECT_EQ(bus.Stats().fleet.received, 2U);  // the frame sent while down reached nobody
}

TEST(SimBus, ConnectionsMayGoFirstAndCloseFailsTheRestWithEnodev) {
    vsim::SimBus bus(Options({"--nodes", "1", "--sensors-off"}));
    // Held by pointer so that it can be destroyed while the bus lives on.
    auto gone = std::make_unique<Connection>();
    Connection stays;
    ASSERT_EQ(bus.Attach(*gone, "sim", false), 0);
    ASSERT_EQ(bus.Attach(stays, "sim", false), 0);
    EXPECT_EQ(bus.attached(), 2U);
    gone.reset();
    EXPECT_EQ(bus.attached(), 1U);
    ReceivedFrame answer;
    EXPECT_EQ(stays.Request(Command(DELAY), 1, AckReply(), kWaitNs, 0, answer, nullptr), 0);

    const auto consumer = RawConsumer(stays);
    // Nothing makes sure that Take is already waiting when Close runs; -ENODEV is expected in
    // either order.
    auto waiting = std::async(std::launch::async, [&] {
        ReceivedFrame f;
        return consumer->Take(f, kWaitNs, nullptr);
    });
    bus.Close();
    EXPECT_EQ(waiting.get(), -ENODEV);
    EXPECT_EQ(stays.Send(Command(DELAY), 1), -ENODEV);
    Connection late;
    EXPECT_EQ(bus.Attach(late, "sim", false), -ENODEV);
}

TEST(SimBus, OptionsAreVartelSimsWithItsErrors) {
    const struct {
        std::vector<std::string> args;
        const char* error;
    } cases[] = {
        {{"--drop-in", "2"}, "--drop-in: a share is 0..1"},
        {{"--nodes", "31"}, "node id: '31' is not a number in 0..30"},
        {{"--bogus"}, "unknown option '--bogus'"},
        {{"stray"}, "unexpected argument 'stray'"},
    };
    // getopt keeps its position in globals between calls. Left at 2 by "--bogus", it would begin
    // the next parse past "stray", the only argument there.
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), "vartel-sim");
        std::vector<char*> argv;
        for (std::string& a : args) {
            argv.push_back(&a[0]);
        }
        vsim::SimOptions o;
        // Stops getopt from printing its own message to stderr; the error is checked through the
        // exception. The flag is global, so it is set back to 1 after each case.
        opterr = 0;
        try {
            vsim::ParseOptionsOrThrow(static_cast<int>(args.size()), argv.data(), o);
            ADD_FAILURE() << "accepted " << args[1];
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
        opterr = 1;
    }
    // A parse after a failed one starts over (getopt's state reset).
    const vsim::SimOptions o = Options({"--nodes", "3-4", "--drop-out", "0.5"});
    EXPECT_EQ(o.nodes, (std::vector<uint8_t>{3, 4}));
    EXPECT_DOUBLE_EQ(o.faults.drop_out_share, 0.5);
}

}  // namespace
