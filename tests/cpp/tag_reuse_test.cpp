// Request tags against answers that come late or twice: a fed connection
// whose nodes answer from a script, so each answer lands while a chosen
// request waits. An answer carries the tag of the send it answers, and as
// its error the index of that send, so a request that takes another's
// answer shows it.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "ack_reply.h"
#include "engine/connection.h"
#include "protocol/can_id.h"

namespace {

using vartel::Connection;
using vartel::ReplySpec;

constexpr int64_t kMs = 1000000;
constexpr uint8_t kBroadcast = vartel_id::kBroadcastNode;

vartel_msg_t Delay() {
    vartel_msg_t msg;
    std::memset(&msg, 0, sizeof msg);
    msg.type = DELAY;
    return msg;
}

// An answer a node sends: from `node`, to send number `of_send`.
struct Answer {
    uint8_t node;
    int of_send;
};

// A fed connection whose writer numbers every frame sent and feeds, while
// that frame is being sent, the answers the script lists for its number.
class ScriptedNodes {
public:
    explicit ScriptedNodes(std::vector<std::vector<Answer>> script) : script_(std::move(script)) {
        EXPECT_EQ(connection.OpenFed("scripted", [this](const uint8_t* frame,
                                                        std::size_t) { return OnSend(frame); }),
                  0);
    }

    Connection connection;

    uint8_t tag_of(int send) {
        std::lock_guard<std::mutex> lock(mutex_);
        return tags_.at(static_cast<std::size_t>(send));
    }
    int sends() {
        std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<int>(tags_.size());
    }

private:
    int OnSend(const uint8_t* frame) {
        uint8_t copy[kCanFdFrameBytes];
        std::memcpy(copy, frame, sizeof copy);
        vartel_msg_t sent;
        std::memset(&sent, 0, sizeof sent);
        DecodeFrame(copy, sent);
        std::vector<Answer> answers;
        std::vector<uint8_t> tags;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            tags_.push_back(sent.uuid);
            const std::size_t k = tags_.size() - 1;
            if (k < script_.size()) {
                answers = script_[k];
            }
            tags = tags_;
        }
        for (const Answer& a : answers) {
            vartel_msg_t ack = Delay();
            ack.type = ACKNOWLEDGE;
            ack.uuid = tags.at(static_cast<std::size_t>(a.of_send));
            ack.ack.error = a.of_send;
            uint8_t out[kCanFdFrameBytes];
            EncodeFrame(ack, a.node, out);
            uint32_t id = 0;
            std::memcpy(&id, out, sizeof id);
            EXPECT_EQ(connection.Feed(id, vartel_id::kFdFdf, out + kCanFrameDataOffset,
                                      out[kCanFrameLengthOffset], SystemClockNs()),
                      0);
        }
        return 0;
    }

    std::mutex mutex_;
    std::vector<std::vector<Answer>> script_;
    std::vector<uint8_t> tags_;
};

struct Step {
    uint8_t node;
    int64_t timeout_ns;
    int status;         // what the request must return
    uint8_t answer_by;  // on kOk: the node whose answer it is
    int resends = 0;
};

// Each request, in turn, against its script; on kOk the answer must be the
// request's own (its error is the number of one of its sends).
void RunSteps(const char* what, const std::vector<Step>& steps,
              std::vector<std::vector<Answer>> script) {
    ScriptedNodes nodes(std::move(script));
    for (std::size_t k = 0; k < steps.size(); ++k) {
        const Step& s = steps[k];
        ReceivedFrame answer;
        const int first_send = nodes.sends();
        const int status = nodes.connection.Request(Delay(), s.node, AckReply(), s.timeout_ns,
                                                    s.resends, answer, nullptr);
        ASSERT_EQ(status, s.status) << what << ", request " << k;
        if (status != vartel::kOk) {
            continue;
        }
        vartel_msg_t got;
        std::memset(&got, 0, sizeof got);
        DecodeReceived(answer, got);
        EXPECT_GE(got.ack.error, first_send) << what << ": an earlier request's answer";
        EXPECT_LT(got.ack.error, nodes.sends()) << what << ", request " << k;
        EXPECT_EQ(got.dst_id, s.answer_by) << what << ", request " << k;
    }
}

TEST(TagReuse, ALateOrRepeatedAnswerNeverMeetsALaterRequest) {
    // Sequence 1: node 31 is answered by nodes 1-3; the first answer ends
    // the request, and the others arrive while the next request (to node
    // 3, which does not answer it) waits.
    RunSteps("late answers of a broadcast",
             {{kBroadcast, 1000 * kMs, vartel::kOk, 1}, {3, 100 * kMs, vartel::kTimedOut, 0}},
             {{{1, 0}}, {{2, 0}, {3, 0}}});
    // Sequence 2: node 1 answers twice; the second comes while the next
    // broadcast waits.
    RunSteps("a repeated answer",
             {{1, 1000 * kMs, vartel::kOk, 1}, {kBroadcast, 100 * kMs, vartel::kTimedOut, 0}},
             {{{1, 0}}, {{1, 0}}});
    // The same with the next request to the same node.
    RunSteps("a repeated answer, same node",
             {{1, 1000 * kMs, vartel::kOk, 1}, {1, 100 * kMs, vartel::kTimedOut, 0}},
             {{{1, 0}}, {{1, 0}}});
    // A broadcast's node answering after the broadcast's window ended (a
    // silent request in between outlasts the 20 ms window).
    RunSteps("an answer after a broadcast's window",
             {{kBroadcast, 20 * kMs, vartel::kOk, 2},
              {5, 50 * kMs, vartel::kTimedOut, 0},
              {3, 100 * kMs, vartel::kTimedOut, 0}},
             {{{2, 0}}, {}, {{3, 0}}});
    // A request answered only after its resend: the first try's answer
    // comes late, after the resend's window ended (a silent request to the
    // same node in between outlasts it), during a broadcast.
    RunSteps("a late answer of a try that was resent",
             {{1, 20 * kMs, vartel::kOk, 1, 1},
              {1, 50 * kMs, vartel::kTimedOut, 0},
              {kBroadcast, 100 * kMs, vartel::kTimedOut, 0}},
             {{}, {{1, 1}}, {}, {{1, 0}}});
    // A request that timed out, answered during the next broadcast.
    RunSteps("a late answer of an unanswered request",
             {{4, 20 * kMs, vartel::kTimedOut, 0}, {kBroadcast, 100 * kMs, vartel::kTimedOut, 0}},
             {{}, {{4, 0}}});
    // Answers of the right tag from another node, or to the request itself
    // after a resend, still count as before.
    RunSteps("the own answer after other traffic",
             {{kBroadcast, 1000 * kMs, vartel::kOk, 1}, {2, 1000 * kMs, vartel::kOk, 2}},
             {{{1, 0}}, {{3, 0}, {2, 1}}});
}

// A request loop to one node keeps its pace: once the node's 255 tags are
// all held by answered requests whose windows are open, the oldest of them
// is taken again instead of waiting. A broadcast may take such a tag too.
TEST(TagReuse, AnsweredRequestsTagsAreTakenAgainOldestFirstWithoutWaiting) {
    constexpr int64_t kWindowNs = 5000 * kMs;
    constexpr int kRequests = 300;
    std::vector<std::vector<Answer>> script;
    for (int k = 0; k < kRequests; ++k) {
        script.push_back({{1, k}});
    }
    script.push_back({{2, kRequests}});  // the broadcast, answered by node 2
    ScriptedNodes nodes(script);
    Connection& c = nodes.connection;
    for (int k = 0; k < kRequests; ++k) {
        ReceivedFrame answer;
        ASSERT_EQ(c.Request(Delay(), 1, AckReply(), kWindowNs, 0, answer, nullptr), vartel::kOk)
            << "request " << k;
    }
    EXPECT_EQ(c.tags().waits(), 0U) << "a request waited for a tag";
    EXPECT_EQ(c.tags().soft_reuses(), static_cast<uint64_t>(kRequests - 255));
    for (int k = 255; k < kRequests; ++k) {
        EXPECT_EQ(nodes.tag_of(k), nodes.tag_of(k - 255)) << "request " << k << ": not the oldest";
    }
    ReceivedFrame answer;
    EXPECT_EQ(c.Request(Delay(), kBroadcast, AckReply(), kWindowNs, 0, answer, nullptr),
              vartel::kOk);
    EXPECT_EQ(c.tags().waits(), 0U) << "the broadcast waited for a tag";
    EXPECT_EQ(nodes.tag_of(kRequests), nodes.tag_of(kRequests - 255));
}

// Tags in flight or hard-held are never taken early: with 255 requests to
// one node in flight the next waits, and takes a tag at once only when one
// of them ends answered (a soft hold), not when it ends unanswered.
TEST(TagReuse, ANodeWhoseTagsAreAllInFlightWaits) {
    struct Case {
        const char* what;
        bool answered;  // how the first request in flight ends
        int status;     // of the next request
    };
    const Case cases[] = {
        {"ended answered", true, vartel::kTimedOut},
        {"ended unanswered", false, -EAGAIN},
    };
    for (const Case& k : cases) {
        ScriptedNodes nodes({});
        Connection& c = nodes.connection;
        std::vector<Connection::StartedRequest> started(255);
        for (auto& s : started) {
            vartel_msg_t msg = Delay();
            ASSERT_EQ(c.BeginRequest(msg, 1, AckReply(), 0, 4, s), 0) << k.what;
        }
        ReceivedFrame answer;
        const int64_t t0 = SteadyClockNs();
        EXPECT_EQ(c.Request(Delay(), 1, AckReply(), 20 * kMs, 0, answer, nullptr), -EAGAIN)
            << k.what;
        EXPECT_GE(SteadyClockNs() - t0, 20 * kMs) << k.what;
        EXPECT_EQ(c.tags().waits(), 1U) << k.what;
        EXPECT_EQ(c.Request(Delay(), kBroadcast, AckReply(), 0, 0, answer, nullptr), -EAGAIN)
            << k.what;

        c.ReleaseTag(1, started[0].tag, k.answered, SteadyClockNs(), 1000 * kMs);
        started[0].tag = 0;
        EXPECT_EQ(c.Request(Delay(), 1, AckReply(), 20 * kMs, 0, answer, nullptr), k.status)
            << k.what;
        if (k.status == vartel::kTimedOut) {
            EXPECT_EQ(c.tags().waits(), 2U) << k.what << ": waited for the soft-held tag";
            EXPECT_EQ(c.tags().soft_reuses(), 1U) << k.what;
        }
        for (auto& s : started) {
            c.Unsubscribe(s.consumer);
            if (s.tag != 0) {
                c.ReleaseTag(1, s.tag, false, SteadyClockNs(), 0);
            }
        }
    }
}

// Unanswered requests hold their tags hard: with all 255 of a node's held
// so, the next request waits for the first hold to end, or fails with
// -EAGAIN when its own timeout is shorter; other nodes are apart, but a
// broadcast needs that node's tags too.
TEST(TagReuse, ANodeWhoseTagsAreAllHardHeldWaitsForTheFirstHoldToEnd) {
    std::vector<std::vector<Answer>> script(257);
    script[256] = {{2, 256}};  // 0-254 to node 2 and 255 to node 3: unanswered
    ScriptedNodes nodes(script);
    Connection& c = nodes.connection;
    const int64_t first_start = SteadyClockNs();
    ReceivedFrame answer;
    for (int k = 0; k < 255; ++k) {
        ASSERT_EQ(c.Request(Delay(), 2, AckReply(), 0, 0, answer, nullptr), vartel::kTimedOut);
    }
    EXPECT_EQ(c.tags().waits(), 0U);
    EXPECT_EQ(c.Request(Delay(), 3, AckReply(), 0, 0, answer, nullptr), vartel::kTimedOut);
    const int64_t hold_end = first_start + Connection::kTagHoldMinNs;
    if (SteadyClockNs() < hold_end - 100 * kMs) {
        EXPECT_EQ(c.Request(Delay(), 2, AckReply(), 20 * kMs, 0, answer, nullptr), -EAGAIN);
        EXPECT_EQ(c.Request(Delay(), kBroadcast, AckReply(), 20 * kMs, 0, answer, nullptr),
                  -EAGAIN);
        EXPECT_EQ(c.tags().waits(), 2U);
    }
    ASSERT_EQ(c.Request(Delay(), 2, AckReply(), 10 * Connection::kTagHoldMinNs, 0, answer, nullptr),
              vartel::kOk);
    EXPECT_GE(SteadyClockNs(), hold_end) << "took a tag whose hold had not ended";
    EXPECT_EQ(nodes.tag_of(nodes.sends() - 1), nodes.tag_of(0)) << "the first hold to end";
}

}  // namespace
