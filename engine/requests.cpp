// Connection's consumers and requests (engine/connection.h): subscribing,
// a request's tag and answer filter, the blocking Request with its resends,
// and how long a request's tag stays taken after it (ReleaseTag).
#include <algorithm>
#include <memory>

#include "engine/connection.h"
#include "engine/connection_internal.h"
#include "protocol/can_id.h"

namespace vartel {

namespace {

using vartel_id::kBroadcastNode;
constexpr uint32_t kNodeIdMask = vartel_id::kNodeField;
constexpr std::size_t kRequestQueueFrames = 16;

// The answer consumer a thread's last blocking request used, kept for its
// next one (of any connection): Request hands none out, so the thread owns
// it alone between requests.
thread_local std::shared_ptr<Consumer> t_request_consumer;

}  // namespace

using connection_internal::kNotYet;

std::shared_ptr<Consumer> Connection::Subscribe(const FrameFilter& filter, std::size_t capacity,
                                                bool backlog, bool answer) {
    if (state_.load() != State::kOpen) {
        auto consumer = std::make_shared<Consumer>(filter, capacity);
        consumer->Close();
        return consumer;
    }
    // Close may run meanwhile: the dispatcher closes what it adds after
    // CloseAll.
    return dispatcher_.Add(filter, capacity, backlog, answer);
}

void Connection::Unsubscribe(const std::shared_ptr<Consumer>& consumer) {
    dispatcher_.Remove(consumer);
}

int Connection::PrepareRequest(vartel_msg_t& msg, uint8_t node, const ReplySpec& reply,
                               int64_t tag_wait_ns, const WaitHook& hook, int64_t& now_ns,
                               StartedRequest& started, FrameFilter& filter) {
    if (state_.load() != State::kOpen) {
        return kClosed;
    }
    started.node = static_cast<uint8_t>(node & kNodeIdMask);
    filter = reply.filter;
    filter.node_mask = started.node == kBroadcastNode ? ~0U : 1U << started.node;
    started.tag = 0;
    if (reply.assign_tag) {
        const int taken = tags_.Acquire(started.node, tag_wait_ns, now_ns, hook, started.tag);
        if (taken != kOk) {
            return taken;
        }
        msg.uuid = started.tag;
        filter.tag = started.tag;
    }
    // Read before anything is sent, after the tag became ours.
    filter.not_before_steady_ns = now_ns;
    return 0;
}

int Connection::BeginRequest(vartel_msg_t& msg, uint8_t node, const ReplySpec& reply,
                             int64_t tag_wait_ns, std::size_t capacity, StartedRequest& started) {
    int64_t now = SteadyClockNs();
    FrameFilter filter;
    const int status = PrepareRequest(msg, node, reply, tag_wait_ns, nullptr, now, started, filter);
    if (status != 0) {
        return status;
    }
    started.consumer = Subscribe(filter, capacity, false, true);
    return 0;
}

int Connection::Request(vartel_msg_t msg, uint8_t node, const ReplySpec& reply, int64_t timeout_ns,
                        int resends, ReceivedFrame& answer, const WaitHook& hook) {
    // The request's one clock reading: the tag's, the filter's and the first
    // try's start (the tag's wait reads again, if it has to wait).
    int64_t now = SteadyClockNs();
    StartedRequest started;
    FrameFilter filter;
    int status = PrepareRequest(msg, node, reply, timeout_ns, hook, now, started, filter);
    if (status != 0) {
        return status;
    }
    std::shared_ptr<Consumer> consumer = std::move(t_request_consumer);
    if (consumer != nullptr && consumer->capacity() == kRequestQueueFrames) {
        started.consumer = dispatcher_.Readd(consumer, filter);
    } else {
        started.consumer = Subscribe(filter, kRequestQueueFrames, false, true);
    }
    // Subscribed first: an answer the reader thread reads meanwhile is
    // queued for us all the same.
    bool leading = gate_ != nullptr && gate_->TryLead();
    status = kTimedOut;
    int64_t start = now;
    int attempt = 0;
    for (; attempt <= resends && status == kTimedOut; ++attempt) {
        if (attempt > 0) {
            start = SteadyClockNs();  // a resend's timeout counts from its own send
        }
        status = Send(msg, started.node);
        if (status == 0 && leading) {
            status = Lead(*started.consumer, answer, start, timeout_ns, leading);
            if (status == kNotYet) {
                status = started.consumer->Take(answer, timeout_ns, hook, nullptr, start);
            }
        } else if (status == 0) {
            status = started.consumer->Take(answer, timeout_ns, hook, nullptr, start);
        }
    }
    if (leading) {
        gate_->StepDown();
    }
    Unsubscribe(started.consumer);
    if (started.tag != 0) {
        ReleaseTag(started.node, started.tag, status == kOk && attempt == 1, start, timeout_ns);
    }
    if (started.consumer.use_count() == 1) {
        t_request_consumer = std::move(started.consumer);
    }
    return status;
}

void Connection::ReleaseTag(uint8_t node, uint8_t tag, bool answered_first_try,
                            int64_t last_send_ns, int64_t timeout_ns) {
    const int64_t window_ns = std::min(std::max<int64_t>(timeout_ns, 0), kTagHoldMaxNs);
    const int64_t window_end = last_send_ns + window_ns;
    if (answered_first_try && (node & kNodeIdMask) != kBroadcastNode) {
        // No clock read on the common path; soft: the tag may be taken again
        // before the window ends when the node has no other (TagAllocator).
        tags_.ReleaseUntil(node, tag, window_end, TagAllocator::Hold::kSoft);
        return;
    }
    const int64_t late_hold_ns = std::min(std::max(timeout_ns, kTagHoldMinNs), kTagHoldMaxNs);
    tags_.ReleaseUntil(node, tag, std::max(window_end, SteadyClockNs()) + late_hold_ns);
}

}  // namespace vartel
