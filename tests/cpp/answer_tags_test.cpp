// An answer is matched to its request by the tag it carries, exactly. Tag 0
// is what a record that nobody tagged carries and is never given to a
// request (TagAllocator hands out 1-255), so an answer with tag 0 answers no
// request that waits for a tag. Checked on the filter itself, for answers of
// different lengths (the tag follows the payload), and through a fed
// connection's Request, where a tag-0 answer arrives ahead of the real one.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ack_reply.h"
#include "engine/connection.h"
#include "engine/frame_filter.h"
#include "protocol/can_id.h"

namespace {

using vartel::Connection;
using vartel::FrameFilter;

// `type` from `node` carrying `tag`, laid out as the frame codec sends it.
ReceivedFrame Answer(vartel_cmd_type_t type, uint8_t node, uint8_t tag) {
    vartel_msg_t msg;
    std::memset(&msg, 0, sizeof msg);
    msg.type = type;
    msg.uuid = tag;
    ReceivedFrame frame;
    std::memset(&frame, 0, sizeof frame);
    EncodeFrame(msg, node, frame.bytes);
    frame.read_bytes = kCanFdFrameBytes;
    return frame;
}

// What a request with `tag` waits for: `type` from any node with that tag.
FrameFilter RequestFilter(vartel_cmd_type_t type, uint8_t tag) {
    FrameFilter filter;
    filter.type_mask = 1ULL << type;
    filter.tag_type_mask = 1ULL << type;
    filter.tag = tag;
    return filter;
}

TEST(AnswerTags, AnAnswerIsTakenOnlyByTheRequestWhoseTagItCarries) {
    struct Case {
        uint8_t request_tag;
        uint8_t answer_tag;
        bool taken;
    };
    const Case cases[] = {
        {7, 7, true},    {7, 0, false},   {7, 8, false},   {7, 6, false},
        {1, 1, true},    {1, 0, false},   {1, 255, false}, {255, 255, true},
        {255, 0, false}, {255, 1, false}, {128, 0, false},
    };
    // Two tagged answers of different lengths: the tag sits after the
    // payload, at a different byte in each.
    const vartel_cmd_type_t types[] = {ACKNOWLEDGE, STEPPER_STATUS};
    for (const vartel_cmd_type_t type : types) {
        ASSERT_LT(GetCmdLength(type), kVartelPayloadBytes) << "a type that carries a tag";
        for (const Case& c : cases) {
            const FrameFilter filter = RequestFilter(type, c.request_tag);
            EXPECT_EQ(filter.Matches(Answer(type, 3, c.answer_tag)), c.taken)
                << "type " << int{type} << ": an answer with tag " << int{c.answer_tag}
                << (c.taken ? " was refused by" : " was taken by") << " the request with tag "
                << int{c.request_tag};
        }
    }
    // A consumer that asks for no tag takes every tag, 0 included.
    FrameFilter untagged;
    untagged.type_mask = 1ULL << ACKNOWLEDGE;
    for (const unsigned tag : {0U, 1U, 7U, 255U}) {
        EXPECT_TRUE(untagged.Matches(Answer(ACKNOWLEDGE, 3, static_cast<uint8_t>(tag))))
            << "a consumer that asks for no tag refused tag " << tag;
    }
}

// The ACKNOWLEDGE answering the sent frame `sent` with `tag`, fed in; its
// error field says which answer it was.
int FeedAck(Connection& c, const uint8_t* sent, uint8_t tag, uint8_t error) {
    uint8_t copy[kCanFdFrameBytes];
    std::memcpy(copy, sent, sizeof copy);
    vartel_msg_t request;
    std::memset(&request, 0, sizeof request);
    DecodeFrame(copy, request);
    vartel_msg_t ack;
    std::memset(&ack, 0, sizeof ack);
    ack.type = ACKNOWLEDGE;
    ack.uuid = tag;
    ack.ack.error = error;
    uint8_t out[kCanFdFrameBytes];
    EncodeFrame(ack, request.dst_id, out);
    uint32_t id = 0;
    std::memcpy(&id, out, sizeof id);
    return c.Feed(id, vartel_id::kFdFdf, out + kCanFrameDataOffset, out[kCanFrameLengthOffset], 1);
}

TEST(AnswerTags, ARequestPassesOverAnAnswerWithTagZero) {
    constexpr int64_t kLongNs = 30000000000;  // only a fault waits this long
    constexpr int64_t kShortNs = 20000000;    // a wait meant to time out
    constexpr uint8_t kTagZeroError = 1;      // ack.error of the tag-0 answer
    constexpr uint8_t kOwnError = 2;          // ack.error of the request's own
    struct Case {
        const char* what;
        bool own_answer;  // the node answers with the request's tag too
        int64_t timeout_ns;
        int status;
    };
    const Case cases[] = {
        {"a tag-0 answer, then the request's own", true, kLongNs, vartel::kOk},
        {"only a tag-0 answer", false, kShortNs, vartel::kTimedOut},
    };
    for (const Case& k : cases) {
        for (const uint8_t node : {uint8_t{2}, vartel_id::kBroadcastNode}) {
            Connection c;
            uint8_t request_tag = 0;
            ASSERT_EQ(c.OpenFed("test",
                                [&](const uint8_t* frame, std::size_t) {
                                    request_tag = frame[kCanFrameDataOffset + GetCmdLength(DELAY)];
                                    EXPECT_EQ(FeedAck(c, frame, 0, kTagZeroError), 0);
                                    if (k.own_answer) {
                                        EXPECT_EQ(FeedAck(c, frame, request_tag, kOwnError), 0);
                                    }
                                    return 0;
                                }),
                      0);
            vartel_msg_t delay;
            std::memset(&delay, 0, sizeof delay);
            delay.type = DELAY;
            ReceivedFrame answer;
            const int status = c.Request(delay, node, AckReply(), k.timeout_ns, 0, answer, nullptr);
            ASSERT_NE(request_tag, 0) << k.what << ": the request went out without a tag";
            vartel_msg_t got;
            std::memset(&got, 0, sizeof got);
            if (status == vartel::kOk) {
                DecodeReceived(answer, got);
            }
            EXPECT_NE(got.ack.error, kTagZeroError)
                << k.what << ", node " << int{node} << ": the answer with tag 0 was taken as the "
                << "answer to the request with tag " << int{request_tag};
            EXPECT_EQ(status, k.status) << k.what << ", node " << int{node};
            if (status == vartel::kOk) {
                EXPECT_EQ(got.uuid, request_tag) << k.what << ", node " << int{node};
                EXPECT_EQ(got.ack.error, kOwnError) << k.what << ", node " << int{node};
            }
        }
    }
}

}  // namespace
