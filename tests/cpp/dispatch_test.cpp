// The host layer's delivery logic without CAN: consumer queues, filters,
// waits, tags, and the batched reader over a datagram socketpair.
#include <gtest/gtest.h>
#include <linux/can.h>
#include <linux/can/error.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "bus/frame_reader.h"
#include "engine/dispatcher.h"
#include "engine/tags.h"

namespace {

using vartel::Consumer;
using vartel::Dispatcher;
using vartel::FrameFilter;
using vartel::TagAllocator;

// Nanoseconds in one millisecond. Timeouts and steady-clock stamps here are in nanoseconds, so 80
// * kMs is 80,000,000.
constexpr int64_t kMs = 1000000;

// The raw frame image goes into `bytes`: id in the first four bytes in host order, then the length
// byte and the payload at their offsets. The memset leaves everything not written as zero,
// including arrival_system_ns. The payload copy has no bound of its own, so callers must keep
// `data` within a CAN FD payload, 64 bytes.
ReceivedFrame Frame(uint32_t can_id, std::vector<uint8_t> data = {}, int64_t steady_ns = 0) {
    ReceivedFrame f;
    std::memset(&f, 0, sizeof f);
    std::memcpy(f.bytes, &can_id, sizeof can_id);
    f.bytes[kCanFrameLengthOffset] = static_cast<uint8_t>(data.size());
    if (!data.empty()) {
        std::memcpy(f.bytes + kCanFrameDataOffset, data.data(), data.size());
    }
    f.read_bytes = kCanFdFrameBytes;
    f.arrival_steady_ns = steady_ns;
    return f;
}

// The node fills the low 5 bits and the type sits above them: type 1 with node 3 gives 1 << 5 | 3
// = 35. The node is not masked, so it must stay within 0 to 31 or it would alter the type.
uint32_t Id(vartel_cmd_type_t type, uint32_t node) { return uint32_t{type} << 5 | node; }

// ACKNOWLEDGE from `node`: error (4 bytes), then the tag.
ReceivedFrame Ack(uint32_t node, uint8_t tag, uint8_t error = 0) {
    // The tag is data byte 4, after the four error bytes, which makes the frame length 5.
    return Frame(Id(ACKNOWLEDGE, node), {error, 0, 0, 0, tag});
}

uint8_t FirstDataByte(const ReceivedFrame& f) { return f.bytes[kCanFrameDataOffset]; }

TEST(FrameFilter, SelectsByTypeNodeTagAndArrival) {
    struct Case {
        const char* what;
        FrameFilter filter;
        ReceivedFrame frame;
        bool taken;
    };
    FrameFilter acks;
    acks.type_mask = 1ULL << ACKNOWLEDGE;
    FrameFilter node3;
    node3.node_mask = 1U << 3;
    FrameFilter tag7 = acks;
    tag7.tag_type_mask = 1ULL << ACKNOWLEDGE;
    tag7.tag = 7;
    FrameFilter later;
    later.not_before_steady_ns = 100;
    FrameFilter boot;
    boot.bootloader_answered = 26;
    FrameFilter raw;
    raw.raw = true;
    FrameFilter servo2;
    servo2.index_type_mask = 1ULL << SERVO_STATUS;
    servo2.index = 2;
    const ReceivedFrame ext = Frame(CAN_EFF_FLAG | Id(ACKNOWLEDGE, 3));
    const ReceivedFrame rtr = Frame(CAN_RTR_FLAG | Id(ACKNOWLEDGE, 3));
    const Case cases[] = {
        {"any frame of ours", FrameFilter{}, Ack(3, 1), true},
        {"extended ids are not ours", FrameFilter{}, ext, false},
        {"remote frames are not ours", FrameFilter{}, rtr, false},
        {"raw takes foreign frames", raw, ext, true},
        {"type in mask", acks, Ack(3, 1), true},
        {"type not in mask", acks, Frame(Id(STATUS, 3)), false},
        {"node in mask", node3, Ack(3, 1), true},
        {"node not in mask", node3, Ack(4, 1), false},
        {"tag matches", tag7, Ack(3, 7), true},
        {"tag differs", tag7, Ack(3, 8), false},
        {"arrived before", later, Frame(Id(STATUS, 1), {}, 99), false},
        {"arrived at", later, Frame(Id(STATUS, 1), {}, 100), true},
        {"boot ACK answering the data block", boot, Frame(Id(BOOTLOADER_RESPONSE, 1), {ACK, 26}),
         true},
        {"boot NACK answering another", boot, Frame(Id(BOOTLOADER_RESPONSE, 1), {NACK, 1}), false},
        {"boot VERSION is no ACK/NACK", boot, Frame(Id(BOOTLOADER_RESPONSE, 1), {VERSION, 1}),
         true},
        {"status of that servo", servo2, Frame(Id(SERVO_STATUS, 1), {2, 1}), true},
        {"status of another servo", servo2, Frame(Id(SERVO_STATUS, 1), {0, 1}), false},
        {"index applies to its types only", servo2, Ack(1, 0), true},
        {"error frames reach raw only", FrameFilter{}, Frame(CAN_ERR_FLAG | CAN_ERR_BUSOFF), false},
        {"raw takes error frames", raw, Frame(CAN_ERR_FLAG | CAN_ERR_BUSOFF), true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.filter.Matches(c.frame), c.taken) << c.what;
    }
}

TEST(Consumer, KeepsOrderAndCountsWhatAFullQueueDrops) {
    Consumer c(FrameFilter{}, 3);
    for (uint8_t i = 0; i < 5; ++i) {
        // Frames 0, 1 and 2 fit and 3 and 4 are refused. A full queue drops the newcomer rather
        // than its oldest frame, which the loop below confirms by reading back 0, 1, 2.
        EXPECT_EQ(c.Offer(Frame(Id(STATUS, 1), {i})), i < 3);
    }
    EXPECT_EQ(c.dropped(), 2U);
    // Counts frames accepted into the queue, so it is already 3 before the first Take.
    EXPECT_EQ(c.taken(), 3U);
    ReceivedFrame out;
    for (uint8_t i = 0; i < 3; ++i) {
        ASSERT_EQ(c.Take(out, 0, nullptr), vartel::kOk);
        EXPECT_EQ(FirstDataByte(out), i);
    }
    EXPECT_EQ(c.Take(out, 0, nullptr), vartel::kTimedOut);
    // Room again after taking.
    EXPECT_TRUE(c.Offer(Frame(Id(STATUS, 1), {9})));
}

TEST(Consumer, TakeWithAFilterLeavesOtherFramesQueued) {
    Consumer c(FrameFilter{}, 8);
    c.Offer(Frame(Id(STATUS, 1), {1}));
    c.Offer(Ack(2, 5));
    c.Offer(Frame(Id(STATUS, 1), {2}));
    FrameFilter acks;
    acks.type_mask = 1ULL << ACKNOWLEDGE;
    ReceivedFrame out;
    // The filter makes Take look past the STATUS frame at the head and remove the ACKNOWLEDGE
    // queued behind it.
    ASSERT_EQ(c.Take(out, 0, nullptr, &acks), vartel::kOk);
    EXPECT_EQ(vartel::FrameType(out), ACKNOWLEDGE);
    // Two STATUS frames are still queued, but none passes the filter, so the call reports a
    // timeout as if the queue were empty.
    EXPECT_EQ(c.Take(out, 0, nullptr, &acks), vartel::kTimedOut);
    ASSERT_EQ(c.Take(out, 0, nullptr), vartel::kOk);
    EXPECT_EQ(FirstDataByte(out), 1);
    ASSERT_EQ(c.Take(out, 0, nullptr), vartel::kOk);
    EXPECT_EQ(FirstDataByte(out), 2);
}

TEST(Consumer, PeekAndRemoveBySequence) {
    Consumer c(FrameFilter{}, 8);
    for (uint8_t i = 0; i < 4; ++i) {
        c.Offer(Frame(Id(STATUS, 1), {i}));
    }
    std::vector<std::pair<uint64_t, ReceivedFrame>> seen;
    ASSERT_EQ(c.Peek(seen, 0, 16, 0, nullptr), vartel::kOk);
    ASSERT_EQ(seen.size(), 4U);
    EXPECT_TRUE(c.Remove(seen[2].first));
    EXPECT_FALSE(c.Remove(seen[2].first));
    seen.clear();
    ASSERT_EQ(c.Peek(seen, 1, 16, 0, nullptr), vartel::kOk);
    ASSERT_EQ(seen.size(), 2U);  // seq 2 and 4
    EXPECT_EQ(FirstDataByte(seen[0].second), 1);
    EXPECT_EQ(FirstDataByte(seen[1].second), 3);
    seen.clear();
    EXPECT_EQ(c.Peek(seen, 4, 16, 0, nullptr), vartel::kTimedOut);
}

TEST(Consumer, PeekCopiesOnlyWhatItsFilterTakesAndAtMostTheLimit) {
    Consumer c(FrameFilter{}, 4096);
    for (int i = 0; i < 4000; ++i) {
        c.Offer(Frame(Id(STATUS, 1), {static_cast<uint8_t>(i)}));
    }
    c.Offer(Ack(2, 9));
    c.Offer(Ack(2, 10));
    FrameFilter acks;
    acks.type_mask = 1ULL << ACKNOWLEDGE;
    std::vector<std::pair<uint64_t, ReceivedFrame>> seen;
    ASSERT_EQ(c.Peek(seen, 0, 1, 0, nullptr, &acks), vartel::kOk);
    ASSERT_EQ(seen.size(), 1U);
    EXPECT_EQ(seen[0].first, 4001U);
    seen.clear();
    ASSERT_EQ(c.Peek(seen, 4001, 16, 0, nullptr, &acks), vartel::kOk);
    ASSERT_EQ(seen.size(), 1U);
    EXPECT_EQ(seen[0].first, 4002U);
    seen.clear();
    ASSERT_EQ(c.Peek(seen, 0, 100, 0, nullptr), vartel::kOk);
    EXPECT_EQ(seen.size(), 100U);
}

// Another taker removes a frame the filtered wait had already looked at,
// while the frame it waits for comes in behind: the positions shift, and
// the wait must still find it (the hook plays the other thread, at a
// moment the wait has scanned the queue and sleeps).
TEST(Consumer, FilteredTakeFindsItsFrameAfterOthersTookFramesAheadOfIt) {
    Consumer c(FrameFilter{}, 16);
    c.Offer(Frame(Id(STATUS, 1), {1}));
    c.Offer(Frame(Id(STATUS, 1), {2}));
    FrameFilter acks;
    acks.type_mask = 1ULL << ACKNOWLEDGE;
    int calls = 0;
    const vartel::WaitHook other_thread = [&] {
        if (++calls == 1) {
            c.Offer(Ack(3, 7));  // behind the two frames the wait has looked at
            ReceivedFrame first;
            EXPECT_EQ(c.Take(first, 0, nullptr), vartel::kOk);
        }
        return false;
    };
    ReceivedFrame out;
    ASSERT_EQ(c.Take(out, 2000 * kMs, other_thread, &acks), vartel::kOk);
    EXPECT_EQ(vartel::FrameType(out), ACKNOWLEDGE);
    EXPECT_EQ(c.size(), 1U);
}

// A wait with a hook looks at the queue twice after a wake-up (before and
// after deciding whether to call the hook): the frame it found the first
// time must still count the second.
TEST(Consumer, AWaitWithAHookTakesTheFrameThatWokeIt) {
    Consumer c(FrameFilter{}, 4);
    std::thread producer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        c.Offer(Ack(1, 1));
    });
    ReceivedFrame out;
    EXPECT_EQ(c.Take(out, 2000 * kMs, [] { return false; }), vartel::kOk);
    producer.join();
}

// A filtered wait wakes when its frame is delivered, not at the end of a
// wait slice (1 s without a hook), however many other frames are queued.
TEST(Consumer, FilteredWaitWakesOnDeliveryBehindQueuedFrames) {
    Dispatcher d;
    auto c = d.Add(FrameFilter{}, 256);
    for (int i = 0; i < 100; ++i) {
        d.DeliverOne(Frame(Id(STATUS, 1)));
    }
    FrameFilter acks;
    acks.type_mask = 1ULL << ACKNOWLEDGE;
    for (uint8_t round = 1; round <= 5; ++round) {
        std::atomic<int64_t> taken_at{0};
        std::thread waiter([&] {
            ReceivedFrame out;
            EXPECT_EQ(c->Take(out, 30000 * kMs, nullptr, &acks), vartel::kOk);
            taken_at = SteadyClockNs();
        });
        // Give the waiter time to be asleep in its wait; a late start only
        // makes the check weaker, never wrong.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const int64_t sent_at = SteadyClockNs();
        d.DeliverOne(Ack(2, round));
        waiter.join();
        EXPECT_LT(taken_at - sent_at, 400 * kMs) << "round " << int{round};
    }
}

TEST(Consumer, WaitsEndOnArrivalTimeoutHookCloseAndFailure) {
    ReceivedFrame out;
    {
        Consumer c(FrameFilter{}, 4);
        std::thread producer([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            c.Offer(Ack(1, 1));
        });
        EXPECT_EQ(c.Take(out, 5000 * kMs, nullptr), vartel::kOk);
        producer.join();
    }
    {
        Consumer c(FrameFilter{}, 4);
        const int64_t t0 = SteadyClockNs();
        EXPECT_EQ(c.Take(out, 80 * kMs, nullptr), vartel::kTimedOut);
        const int64_t took = SteadyClockNs() - t0;
        EXPECT_GE(took, 80 * kMs);
        EXPECT_LT(took, 20000 * kMs);  // a busy machine may add much; a wrong unit more
    }
    {
        Consumer c(FrameFilter{}, 4);
        int calls = 0;
        const vartel::WaitHook hook = [&] { return ++calls == 3; };
        EXPECT_EQ(c.Take(out, vartel::kForever, hook), vartel::kInterrupted);
        EXPECT_EQ(calls, 3);
    }
    {
        Consumer c(FrameFilter{}, 4);
        std::thread closer([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            c.Close();
        });
        EXPECT_EQ(c.Take(out, vartel::kForever, nullptr), vartel::kClosed);
        closer.join();
        EXPECT_FALSE(c.Offer(Ack(1, 1)));
    }
    {
        // A passing failure ends the wait under way, not the next one.
        Consumer c(FrameFilter{}, 4);
        std::thread failer([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            c.Fail(ENETDOWN, false);
        });
        EXPECT_EQ(c.Take(out, vartel::kForever, nullptr), -ENETDOWN);
        failer.join();
        EXPECT_EQ(c.Take(out, 0, nullptr), vartel::kTimedOut);
        c.Fail(ENODEV, true);
        EXPECT_EQ(c.Take(out, 0, nullptr), -ENODEV);
        EXPECT_EQ(c.Take(out, 0, nullptr), -ENODEV);
    }
}

// A wait's timeout counts from the start its caller read: a start long
// past ends a wait for nothing at once, yet a queued frame is still taken.
TEST(Consumer, TimeoutCountsFromTheStartTheCallerRead) {
    Consumer c(FrameFilter{}, 4);
    ReceivedFrame out;
    const int64_t long_ago = SteadyClockNs() - 60000 * kMs;
    const int64_t t0 = SteadyClockNs();
    EXPECT_EQ(c.Take(out, 1000 * kMs, nullptr, nullptr, long_ago), vartel::kTimedOut);
    EXPECT_LT(SteadyClockNs() - t0, 900 * kMs);  // not a second from now
    c.Offer(Ack(1, 1));
    EXPECT_EQ(c.Take(out, 1000 * kMs, nullptr, nullptr, long_ago), vartel::kOk);
    // A start just read: the wait lasts its timeout.
    const int64_t now = SteadyClockNs();
    EXPECT_EQ(c.Take(out, 50 * kMs, nullptr, nullptr, now), vartel::kTimedOut);
    EXPECT_GE(SteadyClockNs() - now, 50 * kMs);
}

TEST(Consumer, EventFdIsReadableWhileFramesAreQueued) {
    Consumer c(FrameFilter{}, 4);
    const int fd = c.EventFd();
    ASSERT_GE(fd, 0);
    uint64_t n = 0;
    EXPECT_LT(read(fd, &n, sizeof n), 0);  // nothing queued
    c.Offer(Ack(1, 1));
    c.Offer(Ack(1, 2));
    EXPECT_EQ(read(fd, &n, sizeof n), 8);
    c.ClearEvent();  // still two queued: set again
    EXPECT_EQ(read(fd, &n, sizeof n), 8);
    std::vector<ReceivedFrame> out;
    ASSERT_EQ(c.TakeBatch(out, 10, 0, nullptr), vartel::kOk);
    EXPECT_EQ(out.size(), 2U);
    c.ClearEvent();
    EXPECT_LT(read(fd, &n, sizeof n), 0);
    // A passing failure leaves nothing for an event loop to read; a failure
    // for good and closing do.
    c.Fail(ENETDOWN, false);
    EXPECT_LT(read(fd, &n, sizeof n), 0);
    c.ClearEvent();
    EXPECT_LT(read(fd, &n, sizeof n), 0);
    c.Fail(ENODEV, true);
    EXPECT_EQ(read(fd, &n, sizeof n), 8);
    c.ClearEvent();
    EXPECT_EQ(read(fd, &n, sizeof n), 8);
}

TEST(Dispatcher, DeliversToEveryMatchingConsumerAndKeepsDropTotals) {
    Dispatcher d;
    FrameFilter acks;
    acks.type_mask = 1ULL << ACKNOWLEDGE;
    auto all = d.Add(FrameFilter{}, 1);
    auto only_acks = d.Add(acks, 8);
    // With room for one frame, `all` keeps the first and drops the next two. `only_acks` is
    // offered just the two ACKNOWLEDGE frames and drops none, so the total is 2.
    d.DeliverOne(Ack(1, 1));
    d.DeliverOne(Frame(Id(STATUS, 1)));
    d.DeliverOne(Ack(1, 2));
    EXPECT_EQ(all->size(), 1U);
    EXPECT_EQ(all->dropped(), 2U);
    EXPECT_EQ(only_acks->size(), 2U);
    EXPECT_EQ(d.dropped(), 2U);
    d.Remove(all);
    EXPECT_TRUE(all->closed());
    d.DeliverOne(Ack(1, 3));
    EXPECT_EQ(d.dropped(), 2U);  // a removed consumer's drops still count
    d.Fail(ENODEV, true);
    // The dispatcher remembers a lasting failure and passes it on to consumers added afterwards.
    auto late = d.Add(FrameFilter{}, 1);
    ReceivedFrame out;
    EXPECT_EQ(late->Take(out, 0, nullptr), -ENODEV);
}

// A consumer added again is as new: nothing of its last use (frames, drops,
// failure, being closed, its set eventfd) shows, while the dispatcher keeps
// counting what it dropped before.
TEST(Dispatcher, AConsumerAddedAgainStartsAfreshAndItsOldDropsStayCounted) {
    struct Case {
        const char* name;
        void (*use)(Consumer&);
    };
    const Case cases[] = {
        {"queued and dropped", [](Consumer&) {}},
        {"failed for good", [](Consumer& c) { c.Fail(ENODEV, true); }},
        {"failed for now", [](Consumer& c) { c.Fail(ENETDOWN, false); }},
        {"closed", [](Consumer& c) { c.Close(); }},
        {"eventfd set", [](Consumer& c) { ASSERT_GE(c.EventFd(), 0); }},
    };
    for (const Case& k : cases) {
        Dispatcher d;
        auto c = d.Add(FrameFilter{}, 2);
        for (uint8_t tag = 1; tag <= 3; ++tag) {
            d.DeliverOne(Ack(1, tag));  // the third is dropped
        }
        k.use(*c);
        d.Remove(c);
        FrameFilter tag9;
        tag9.tag_type_mask = 1ULL << ACKNOWLEDGE;
        tag9.tag = 9;
        ASSERT_EQ(d.Readd(c, tag9), c) << k.name;
        EXPECT_FALSE(c->closed()) << k.name;
        EXPECT_EQ(c->size(), 0U) << k.name;
        EXPECT_EQ(c->dropped(), 0U) << k.name;
        EXPECT_EQ(d.dropped(), 1U) << k.name << ": the drop before";
        ReceivedFrame out;
        EXPECT_EQ(c->Take(out, 0, nullptr), vartel::kTimedOut) << k.name;
        d.DeliverOne(Ack(1, 1));
        d.DeliverOne(Ack(1, 9));
        ASSERT_EQ(c->Take(out, 0, nullptr), vartel::kOk) << k.name;
        EXPECT_EQ(out.bytes[kCanFrameDataOffset + 4], 9) << k.name << ": its new filter";
        EXPECT_EQ(c->size(), 0U) << k.name;
    }
    // Added again where a new one would come back failed or closed, so does it.
    Dispatcher failed;
    auto c = failed.Add(FrameFilter{}, 2);
    failed.Remove(c);
    failed.Fail(ENODEV, true);
    ReceivedFrame out;
    EXPECT_EQ(failed.Readd(c, FrameFilter{})->Take(out, 0, nullptr), -ENODEV);
    failed.Remove(c);
    failed.CloseAll();
    EXPECT_TRUE(failed.Readd(c, FrameFilter{})->closed());
}

TEST(Dispatcher, CountsBacklogDropsApartFromQueuesSomeoneReads) {
    Dispatcher d;
    auto backlog = d.Add(FrameFilter{}, 2, true);
    auto sub = d.Add(FrameFilter{}, 3);
    for (int i = 0; i < 5; ++i) {
        d.DeliverOne(Frame(Id(STATUS, 1)));
    }
    EXPECT_EQ(d.dropped_backlog(), 3U);
    EXPECT_EQ(d.dropped(), 2U);
    d.Remove(backlog);
    d.CloseAll();
    EXPECT_EQ(d.dropped_backlog(), 3U);
    EXPECT_EQ(d.dropped(), 2U);
}

TEST(Dispatcher, AConsumerAddedAfterCloseAllComesBackClosed) {
    Dispatcher d;
    d.CloseAll();
    auto late = d.Add(FrameFilter{}, 4);
    EXPECT_TRUE(late->closed());
    ReceivedFrame out;
    EXPECT_EQ(late->Take(out, vartel::kForever, nullptr), vartel::kClosed);
    d.DeliverOne(Ack(1, 1));
    EXPECT_EQ(late->size(), 0U);
}

TEST(TagAllocator, NeverHandsOutATagInFlightToTheSameNode) {
    TagAllocator tags;
    std::set<uint8_t> got;
    // Acquire returns 0 for failure, which leaves 1 to 255 as usable tags.
    for (int i = 0; i < 255; ++i) {
        const uint8_t t = tags.Acquire(3, 0);
        ASSERT_NE(t, 0);
        EXPECT_TRUE(got.insert(t).second);
    }
    EXPECT_EQ(tags.Acquire(3, 20 * kMs), 0);  // all 255 in flight
    EXPECT_NE(tags.Acquire(4, 0), 0);         // other nodes unaffected
    tags.Release(3, 77);
    // 77 is the only free tag for node 3, so it must be the one returned.
    EXPECT_EQ(tags.Acquire(3, 0), 77);
    EXPECT_EQ(tags.in_flight(3), 255U);
}

// Node 31 is answered by every node: its tags and a node's own are one
// space while in flight.
TEST(TagAllocator, BroadcastAndNodeTagsNeverMeet) {
    struct Case {
        const char* what;
        uint8_t first_node;
        uint8_t second_node;
    };
    const Case cases[] = {
        {"node after broadcast", 31, 3},
        {"broadcast after node", 3, 31},
        {"broadcast after broadcast", 31, 31},
        {"same node", 3, 3},
    };
    for (const Case& c : cases) {
        TagAllocator tags;
        std::set<uint8_t> held;
        for (int i = 0; i < 200; ++i) {
            held.insert(tags.Acquire(c.first_node, 0));
        }
        for (int i = 0; i < 55; ++i) {
            const uint8_t t = tags.Acquire(c.second_node, 0);
            ASSERT_NE(t, 0) << c.what;
            EXPECT_EQ(held.count(t), 0U) << c.what << ": tag " << int{t};
            held.insert(t);
        }
        EXPECT_EQ(tags.Acquire(c.second_node, 10 * kMs), 0) << c.what << ": all 255 in use";
    }
    TagAllocator tags;
    EXPECT_NE(tags.Acquire(3, 0), 0);
    EXPECT_NE(tags.Acquire(4, 0), 0);  // two nodes do not share a space
}

// A request that ended unanswered keeps its tag for a while: its late
// answer must not meet a new request with that tag.
TEST(TagAllocator, AHeldTagComesFreeOnlyAfterItsHold) {
    TagAllocator tags;
    for (int i = 0; i < 254; ++i) {
        ASSERT_NE(tags.Acquire(31, 0), 0);
    }
    const uint8_t last = tags.Acquire(31, 0);
    ASSERT_NE(last, 0);
    tags.Release(31, last, 200 * kMs);
    EXPECT_EQ(tags.Acquire(5, 0), 0) << "held by the unanswered broadcast";
    const int64_t t0 = SteadyClockNs();
    EXPECT_EQ(tags.Acquire(5, 30000 * kMs), last);
    EXPECT_GE(SteadyClockNs() - t0, 150 * kMs);
}

TEST(TagAllocator, GoesRoundBeforeReusingAReleasedTag) {
    TagAllocator tags;
    // If a tag were reused at once, a late answer to the first request would carry the tag of the
    // second.
    const uint8_t first = tags.Acquire(1, 0);
    tags.Release(1, first);
    const uint8_t second = tags.Acquire(1, 0);
    EXPECT_NE(first, second);
}

TEST(TagAllocator, ConcurrentRequestersNeverShareATag) {
    TagAllocator tags;
    std::atomic<int> clashes{0};
    std::atomic<int> in_use[256] = {};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                const uint8_t tag = tags.Acquire(2, 1000 * kMs);
                // fetch_add returns the previous count, so anything but 0 means another thread
                // holds the same tag.
                if (tag == 0 || in_use[tag].fetch_add(1) != 0) {
                    ++clashes;
                }
                // The count must drop before the tag is released. In the other order another
                // thread could acquire the tag, still see the old count and report a false clash.
                in_use[tag].fetch_sub(1);
                tags.Release(2, tag);
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    EXPECT_EQ(clashes.load(), 0);
    EXPECT_EQ(tags.in_flight(2), 0U);
}

// The batched reader over a datagram socketpair (no CAN needed): queued
// frames come in one read with the kernel's arrival time, classic frames
// zero-filled, and never more than asked for.
TEST(FrameReader, BatchesQueuedFramesWithTheirArrivalTime) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, sv), 0);
    // Stamps are switched on before the first write so that the queued frames carry them.
    ASSERT_EQ(EnableArrivalStamps(sv[1], false), 0);
    uint8_t fd_frame[kCanFdFrameBytes] = {};
    fd_frame[0] = 0x23;
    fd_frame[kCanFrameLengthOffset] = 4;
    std::memset(fd_frame + kCanFrameDataOffset, 0xAB, 64);
    uint8_t classic[kCanClassicFrameBytes] = {};
    classic[0] = 0x41;
    const int64_t before_sys = SystemClockNs();
    const int64_t before_steady = SteadyClockNs();
    // A datagram socket keeps write boundaries, so each write arrives as one frame: 8 + 64 = 72
    // bytes for FD, 8 + 8 = 16 for classic.
    ASSERT_EQ(write(sv[0], fd_frame, sizeof fd_frame), 72);
    ASSERT_EQ(write(sv[0], classic, sizeof classic), 16);
    ASSERT_EQ(write(sv[0], fd_frame, sizeof fd_frame), 72);
    // Separates arrival from reading. A stamp taken at read time would be at or after slept_steady
    // and fail the 50 ms check below.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const int64_t slept_steady = SteadyClockNs();

    FrameReader reader(8);
    ASSERT_EQ(reader.Read(sv[1], 2), 2);  // never more than asked
    EXPECT_EQ(reader.frame(0).read_bytes, 72U);
    EXPECT_EQ(reader.frame(1).read_bytes, 16U);
    EXPECT_EQ(reader.frame(1).bytes[0], 0x41);
    for (std::size_t i = kCanClassicFrameBytes; i < kCanFdFrameBytes; ++i) {
        ASSERT_EQ(reader.frame(1).bytes[i], 0) << i;  // zero-filled past the classic frame
    }
    for (std::size_t i = 0; i < 2; ++i) {
        const ReceivedFrame& f = reader.frame(i);
        EXPECT_GE(f.arrival_system_ns, before_sys);
        EXPECT_GE(f.arrival_steady_ns, before_steady - 2 * kMs);
        EXPECT_LT(f.arrival_steady_ns, slept_steady - 50 * kMs);  // arrived, not read
    }
    // Two of the three frames are gone, so one comes back although eight were asked for. The next
    // read finds nothing and returns the negative errno.
    ASSERT_EQ(reader.Read(sv[1], 8, MSG_DONTWAIT), 1);
    EXPECT_EQ(reader.Read(sv[1], 8, MSG_DONTWAIT), -EAGAIN);
    close(sv[0]);
    close(sv[1]);
}

}  // namespace
