// A request taken apart for an event loop: `_native.begin_request(...)`
// subscribes the answer's consumer and takes the tag (as
// Connection::Request does), and the returned PendingRequest sends, exposes
// the consumer's eventfd and takes the answer without waiting. Nothing here
// blocks, so an asyncio task can await the eventfd and never holds a thread.
//
// Ownership: a PendingRequest keeps its Connection object alive (the Python
// reference) and owns its consumer and its tag until `close()` (or its
// destruction), which removes the consumer and ends the tag as a blocking
// request's (Connection::ReleaseTag: held until the last send's window, of
// `timeout_ns`, ends, and longer when unanswered). `close()` is idempotent;
// every other call after it returns kClosed.
//
// Threads: meant for one event loop thread; the connection and consumer
// calls it makes are safe from any thread.
#include <pybind11/pybind11.h>

#include <cstring>
#include <memory>
#include <utility>

#include "engine/connection.h"
#include "host_records.h"
#include "protocol/can_id.h"
#include "registrars.h"

namespace hbind {
namespace {

using vartel::Connection;
using vartel::Consumer;

constexpr std::size_t kAnswerQueueFrames = 16;

class PendingRequest {
public:
    PendingRequest(py::object owner, Connection& connection, const vartel_msg_t& msg, uint8_t node,
                   uint8_t tag, int64_t timeout_ns, std::shared_ptr<Consumer> consumer)
        : owner_(std::move(owner)),
          connection_(connection),
          msg_(msg),
          node_(node),
          tag_(tag),
          timeout_ns_(timeout_ns),
          last_send_ns_(SteadyClockNs()),
          consumer_(std::move(consumer)) {}
    ~PendingRequest() { Close(); }
    PendingRequest(const PendingRequest&) = delete;
    PendingRequest& operator=(const PendingRequest&) = delete;

    int Send() {
        if (!consumer_) {
            return vartel::kClosed;
        }
        last_send_ns_ = SteadyClockNs();  // the try's window starts here
        ++sends_;
        return connection_.Send(msg_, node_);
    }
    int EventFd() { return consumer_ ? consumer_->EventFd() : vartel::kClosed; }
    void ClearEvent() {
        if (consumer_) {
            consumer_->ClearEvent();
        }
    }
    // kOk with the answer in `out`, kTimedOut when none is queued yet, or
    // the consumer's failure (kClosed, -errno of the bus).
    int Take(ReceivedFrame& out) {
        if (!consumer_) {
            return vartel::kClosed;
        }
        const int status = consumer_->Take(out, 0, nullptr);
        answered_ = answered_ || status == vartel::kOk;
        return status;
    }
    void Close() {
        if (!consumer_) {
            return;
        }
        connection_.Unsubscribe(consumer_);
        consumer_.reset();
        if (tag_ != 0) {
            connection_.ReleaseTag(node_, tag_, answered_ && sends_ == 1, last_send_ns_,
                                   timeout_ns_);
            tag_ = 0;
        }
    }
    bool closed() const { return !consumer_; }
    uint8_t tag() const { return tag_; }

private:
    py::object owner_;  // the Connection's Python object: keeps connection_ alive
    Connection& connection_;
    vartel_msg_t msg_;
    uint8_t node_;
    uint8_t tag_;
    int64_t timeout_ns_;    // of each try
    int64_t last_send_ns_;  // steady time before the last send
    int sends_ = 0;
    bool answered_ = false;
    std::shared_ptr<Consumer> consumer_;
};

}  // namespace

void BindPendingRequests(py::module_& m) {
    py::class_<PendingRequest>(m, "PendingRequest")
        .def("send", &PendingRequest::Send, py::call_guard<py::gil_scoped_release>())
        .def("fileno", &PendingRequest::EventFd)
        .def("clear_event", &PendingRequest::ClearEvent)
        .def("take",
             [](PendingRequest& p) -> std::pair<int, py::object> {
                 ReceivedFrame frame;
                 const int status = p.Take(frame);
                 if (status != 0) {
                     return {status, py::none()};
                 }
                 vartel_msg_t msg;
                 std::memset(&msg, 0, sizeof msg);
                 DecodeReceived(frame, msg);
                 return {0, MessageObject(msg)};
             })
        .def("close", &PendingRequest::Close)
        .def_property_readonly("closed", &PendingRequest::closed)
        .def_property_readonly("tag", &PendingRequest::tag);

    m.def(
        "begin_request",
        [](py::object connection, const vartel_msg_t& msg, uint8_t node, uint64_t type_mask,
           uint64_t tag_type_mask, int bootloader_answered, bool assign_tag,
           uint64_t index_type_mask, uint8_t index,
           int64_t timeout_ns) -> std::pair<int, py::object> {
            Connection& c = connection.cast<Connection&>();
            const vartel::ReplySpec reply = vartel::ReplySpec::Of(
                type_mask, tag_type_mask, bootloader_answered, assign_tag, index_type_mask, index);
            vartel_msg_t copy = msg;
            Connection::StartedRequest started;
            // No wait for a tag: an event loop thread never blocks.
            const int status = c.BeginRequest(copy, node, reply, 0, kAnswerQueueFrames, started);
            if (status != 0) {
                return {status, py::none()};
            }
            const int64_t try_ns = timeout_ns < 0 ? vartel::kForever : timeout_ns;
            return {0, py::cast(new PendingRequest(connection, c, copy, started.node, started.tag,
                                                   try_ns, std::move(started.consumer)),
                                py::return_value_policy::take_ownership)};
        },
        py::arg("connection"), py::arg("msg"), py::arg("node"), py::arg("type_mask"),
        py::arg("tag_type_mask"), py::arg("bootloader_answered"), py::arg("assign_tag"),
        py::arg("index_type_mask") = 0, py::arg("index") = 0, py::arg("timeout_ns") = -1);
    m.def(
        "tags_in_flight",
        [](const py::object& connection, uint8_t node) {
            return connection.cast<Connection&>().tags().in_flight(
                static_cast<uint8_t>(node & vartel_id::kNodeBits));
        },
        py::arg("connection"), py::arg("node"), "Request tags of `node` now in use.");
    m.def(
        "tag_free_in_ns",
        [](const py::object& connection, uint8_t node) {
            const int64_t ns = connection.cast<Connection&>().tags().free_in_ns(
                static_cast<uint8_t>(node & vartel_id::kNodeBits), SteadyClockNs());
            return ns == vartel::kForever ? -1 : ns;
        },
        py::arg("connection"), py::arg("node"),
        "ns until a tag of `node` can be taken (free or soft-held): 0 now, -1 only by a "
        "release.");
    m.def(
        "tag_stats",
        [](const py::object& connection) {
            const vartel::TagAllocator& tags = connection.cast<Connection&>().tags();
            return py::make_tuple(tags.waits(), tags.soft_reuses());
        },
        py::arg("connection"),
        "(waits, soft_reuses): tag takes that found no tag at once, and tags taken again "
        "while soft-held (an answered request's, before its window ended).");
}

}  // namespace hbind
