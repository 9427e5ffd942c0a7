// A connection in fed mode (no socket, no CAN): frames handed in by Feed,
// frames sent through the writer, and Close against writes under way.
#include <gtest/gtest.h>
#include <linux/can.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "ack_reply.h"
#include "engine/connection.h"
#include "protocol/can_id.h"

namespace {

using vartel::Connection;
using vartel::ReplySpec;

constexpr int64_t kLongNs = 30000000000;  // only a fault waits this long

vartel_msg_t Command(vartel_cmd_type_t type) {
    vartel_msg_t msg;
    std::memset(&msg, 0, sizeof msg);
    msg.type = type;
    return msg;
}

// The ACKNOWLEDGE that answers a sent command frame, as the node's frame.
int FeedAckOf(Connection& c, const uint8_t* frame, uint8_t error) {
    uint8_t copy[kCanFdFrameBytes];
    std::memcpy(copy, frame, sizeof copy);
    vartel_msg_t sent;
    std::memset(&sent, 0, sizeof sent);
    DecodeFrame(copy, sent);
    vartel_msg_t ack = Command(ACKNOWLEDGE);
    ack.uuid = sent.uuid;
    ack.ack.error = error;
    uint8_t out[kCanFdFrameBytes];
    EncodeFrame(ack, sent.dst_id, out);
    uint32_t id = 0;
    std::memcpy(&id, out, sizeof id);
    return c.Feed(id, vartel_id::kFdFdf, out + kCanFrameDataOffset, out[kCanFrameLengthOffset],
                  123);
}

TEST(FedConnection, WriterThatAnswersAtOnceCompletesTheRequest) {
    // The writer runs with no lock of the connection held: it may feed the
    // answer before it returns.
    Connection c;
    std::atomic<int> writes{0};
    ASSERT_EQ(c.OpenFed("test",
                        [&](const uint8_t* frame, std::size_t bytes) {
                            EXPECT_EQ(bytes, kCanFdFrameBytes);
                            writes.fetch_add(1);
                            return FeedAckOf(c, frame, 0);
                        }),
              0);
    EXPECT_TRUE(c.fed());
    EXPECT_EQ(c.interface(), "test");
    for (uint8_t node = 1; node <= 3; ++node) {
        ReceivedFrame answer;
        ASSERT_EQ(c.Request(Command(DELAY), node, AckReply(), kLongNs, 0, answer, nullptr), 0);
        vartel_msg_t msg;
        std::memset(&msg, 0, sizeof msg);
        DecodeReceived(answer, msg);
        EXPECT_EQ(msg.type, ACKNOWLEDGE);
        EXPECT_EQ(msg.dst_id, node);
        EXPECT_EQ(msg.timestamp_ns, 123);
    }
    const vartel::ConnectionStats s = c.Stats();
    EXPECT_EQ(s.sent, 3U);
    EXPECT_EQ(s.received, 3U);
    EXPECT_EQ(s.received_ours, 3U);
    EXPECT_EQ(s.dropped_kernel, 0U);
    EXPECT_EQ(writes.load(), 3);
}

// A thread's blocking requests reuse one answer queue, across connections:
// whatever the last request left in it (a second answer, a failure, being
// closed) must not reach the next. Both connections start their tags at the
// same tag, so a stale answer would match.
TEST(FedConnection, ARequestSeesNothingTheThreadsLastRequestLeft) {
    enum class End { kAnsweredTwice, kFailed, kClosed };
    struct Case {
        const char* name;
        End end;
        int status;
    };
    const Case cases[] = {
        {"answered twice", End::kAnsweredTwice, 0},
        {"failed for good", End::kFailed, -ENODEV},
        {"closed while waiting", End::kClosed, vartel::kClosed},
    };
    for (const Case& k : cases) {
        Connection first;
        std::thread closer;  // closes `first` once its write returned
        ASSERT_EQ(first.OpenFed("first",
                                [&](const uint8_t* frame, std::size_t) {
                                    if (k.end == End::kAnsweredTwice) {
                                        FeedAckOf(first, frame, 0);
                                        FeedAckOf(first, frame, 0);
                                    } else if (k.end == End::kFailed) {
                                        first.ReportFailure(ENODEV);
                                    } else {
                                        closer = std::thread([&] { first.Close(); });
                                    }
                                    return 0;
                                }),
                  0)
            << k.name;
        ReceivedFrame answer;
        EXPECT_EQ(first.Request(Command(DELAY), 1, AckReply(), kLongNs, 0, answer, nullptr),
                  k.status)
            << k.name;
        if (closer.joinable()) {
            closer.join();
        }
        first.Close();

        Connection second;
        ASSERT_EQ(
            second.OpenFed("second", [&](const uint8_t* frame,
                                         std::size_t) { return FeedAckOf(second, frame, 7); }),
            0);
        ASSERT_EQ(second.Request(Command(DELAY), 1, AckReply(), kLongNs, 0, answer, nullptr), 0)
            << k.name;
        vartel_msg_t msg;
        std::memset(&msg, 0, sizeof msg);
        DecodeReceived(answer, msg);
        EXPECT_EQ(msg.ack.error, 7) << k.name << ": the answer of the last request";
        EXPECT_EQ(second.Stats().dropped_queue, 0U) << k.name;
    }
}

TEST(FedConnection, FeedKeepsFlagsAndLayoutsAndRefusesWhatNoFrameHolds) {
    Connection c;
    ASSERT_EQ(c.OpenFed("test", [](const uint8_t*, std::size_t) { return 0; }), 0);
    vartel::FrameFilter raw;
    raw.raw = true;
    auto consumer = c.Subscribe(raw, 16);
    const uint8_t data[64] = {1, 2, 3};
    struct Case {
        uint32_t id;
        uint8_t flags;
        std::size_t length;
        int status;
        uint32_t read_bytes;
    };
    const Case cases[] = {
        {0x123, vartel_id::kFdFdf | vartel_id::kFdBrs, 64, 0, kCanFdFrameBytes},
        {0x5 | CAN_EFF_FLAG, 0, 8, 0, kCanClassicFrameBytes},
        {0x7, vartel_id::kFdBrs, 3, 0, kCanClassicFrameBytes},  // BRS without FDF: classic
        {0x7, 0, 9, -EINVAL, 0},
        {0x7, vartel_id::kFdFdf, 65, -EINVAL, 0},
    };
    for (const Case& k : cases) {
        ASSERT_EQ(c.Feed(k.id, k.flags, data, k.length, 1), k.status) << k.id;
        if (k.status != 0) {
            continue;
        }
        ReceivedFrame f;
        ASSERT_EQ(consumer->Take(f, kLongNs, nullptr), 0);
        EXPECT_EQ(vartel::FrameCanId(f), k.id);
        EXPECT_EQ(f.read_bytes, k.read_bytes);
        EXPECT_EQ(f.bytes[kCanFrameLengthOffset], k.length);
        EXPECT_EQ(f.bytes[kCanFrameLengthOffset + 1],
                  k.read_bytes == kCanFdFrameBytes ? k.flags : 0);
        EXPECT_EQ(std::memcmp(f.bytes + kCanFrameDataOffset, data, k.length), 0);
    }
    EXPECT_EQ(consumer->size(), 0U);

    Connection not_fed;
    EXPECT_EQ(not_fed.Feed(0x1, 0, data, 1, 1), -ENOTSUP);
    Connection no_writer;
    EXPECT_EQ(no_writer.OpenFed("test", nullptr), -EINVAL);
}

TEST(FedConnection, CountsNeverTrailWhatAConsumerHolds) {
    // One thread feeds frames of ours and others; another takes them from a
    // subscription and then reads the counts: every frame it holds must be
    // counted already (received_ours), and received_ours never above
    // received, whatever the interleaving.
    Connection c;
    ASSERT_EQ(c.OpenFed("test", [](const uint8_t*, std::size_t) { return 0; }), 0);
    auto consumer = c.Subscribe(vartel::FrameFilter{}, 1U << 16);
    constexpr int kFrames = 200000;
    std::atomic<bool> fed{false};
    std::thread feeder([&] {
        const uint8_t data[8] = {};
        for (int i = 0; i < kFrames; ++i) {
            // Every fourth an extended frame: counted in received only.
            const uint32_t id = i % 4 == 3 ? (0x100U | CAN_EFF_FLAG) : 0x21U;
            (void)c.Feed(id, vartel_id::kFdFdf, data, 8, 1);
        }
        fed.store(true);
    });
    uint64_t held = 0;
    uint64_t inverted = 0;
    std::vector<ReceivedFrame> batch;
    for (bool last = false; !last;) {
        last = fed.load();
        batch.clear();
        (void)consumer->TakeBatch(batch, 4096, 0, nullptr);
        held += batch.size();
        const vartel::ConnectionStats s = c.Stats();
        if (held > s.received_ours || s.received_ours > s.received) {
            ++inverted;
        }
    }
    feeder.join();
    EXPECT_EQ(inverted, 0U);
    EXPECT_EQ(held + consumer->size(), static_cast<uint64_t>(kFrames - kFrames / 4));
    EXPECT_EQ(c.Stats().received, static_cast<uint64_t>(kFrames));
}

TEST(FedConnection, ReportedFailureEndsWaitsAndSends) {
    Connection c;
    ASSERT_EQ(c.OpenFed("test", [](const uint8_t*, std::size_t) { return 0; }), 0);
    int status = 1;
    std::thread waiter([&] {
        ReceivedFrame answer;
        status = c.Request(Command(DELAY), 2, AckReply(), kLongNs, 0, answer, nullptr);
    });
    // The request is in flight once its tag is taken.
    while (c.tags().in_flight(2) == 0) {
        std::this_thread::yield();
    }
    c.ReportFailure(ENODEV);
    waiter.join();
    EXPECT_EQ(status, -ENODEV);
    EXPECT_EQ(c.failure(), ENODEV);
    EXPECT_EQ(c.Send(Command(DELAY), 2), -ENODEV);
}

TEST(FedConnection, CloseWaitsForTheWriteUnderWayAndNeverWritesAfter) {
    Connection c;
    std::mutex m;
    std::condition_variable cv;
    bool entered = false, release = false, returned = false;
    std::atomic<int> writes{0};
    ASSERT_EQ(c.OpenFed("test",
                        [&](const uint8_t*, std::size_t) {
                            writes.fetch_add(1);
                            std::unique_lock<std::mutex> lock(m);
                            entered = true;
                            cv.notify_all();
                            cv.wait(lock, [&] { return release; });
                            returned = true;
                            return -ENOBUFS;
                        }),
              0);
    EXPECT_FALSE(c.TakeWriter());  // still open: the writer stays
    int sent = 0;
    std::thread sender([&] { sent = c.Send(Command(DELAY), 1); });
    {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return entered; });
    }
    bool returned_before_close_did = false;
    std::thread closer([&] {
        c.Close();
        std::lock_guard<std::mutex> lock(m);
        returned_before_close_did = returned;
    });
    // Close has begun (the connection reads closed) while the write is
    // under way: it may return only after the write did.
    while (c.is_open()) {
        std::this_thread::yield();
    }
    {
        std::lock_guard<std::mutex> lock(m);
        release = true;
        cv.notify_all();
    }
    closer.join();
    sender.join();
    EXPECT_TRUE(returned_before_close_did);
    EXPECT_EQ(sent, -ENOBUFS);
    EXPECT_EQ(c.Send(Command(DELAY), 1), -EBADF);
    const uint8_t data[1] = {0};
    EXPECT_EQ(c.Feed(0x1, 0, data, 1, 1), vartel::kClosed);
    EXPECT_EQ(writes.load(), 1);
    EXPECT_EQ(c.Stats().sent, 0U);
    EXPECT_TRUE(c.TakeWriter());
    EXPECT_FALSE(c.TakeWriter());
}

TEST(FedConnection, WriterThatClosesTheConnectionReturns) {
    // A writer whose bus reports the link gone may close: Close does not
    // wait for the write it is called from, and the writer is not taken
    // from under itself.
    Connection c;
    bool took_itself = true;
    ASSERT_EQ(c.OpenFed("test",
                        [&](const uint8_t*, std::size_t) {
                            c.Close();
                            took_itself = static_cast<bool>(c.TakeWriter());
                            return 0;
                        }),
              0);
    EXPECT_EQ(c.Send(Command(DELAY), 1), 0);
    EXPECT_FALSE(c.is_open());
    EXPECT_FALSE(took_itself);
    EXPECT_EQ(c.Send(Command(DELAY), 1), -EBADF);
    EXPECT_TRUE(c.TakeWriter());
}

}  // namespace
