// Connection: the host layer's link to one SocketCAN interface.
//
// One CAN FD raw socket bound to a named interface and one background
// thread that reads it in batches (bus/frame_reader.h) and hands every frame
// to the consumers of a Dispatcher (engine/dispatcher.h) without ever waiting on
// them. Requests send a command and wait for the node's answer in a consumer
// of their own, so no caller takes another caller's frames.
//
// Counted: frames read, frames of ours, frames sent, frames the kernel
// dropped on this socket (its receive buffer was full: SO_MEMINFO), frames
// a full consumer queue dropped, and apart from those the frames a full
// backlog consumer dropped (frames nobody asked for).
//
// Failures: the interface going down ends the waits under way with
// ENETDOWN and reading goes on; the interface vanishing (or any other read
// error) ends the reader and every wait, now and later, with that errno.
// Deleting an interface takes its link down first: the reader tells the two
// apart before it reports either (up to kLinkSettleNs), so a deleted
// interface gives ENODEV alone, with failure() set before any wait returns;
// a send that finds the interface gone reports ENODEV the same way.
//
// Reconnection (ConnectionOptions::reconnect): the interface going down or
// vanishing opens a gap instead. Requests under way end with the errno
// (ENETDOWN, ENODEV: their answer consumers fail for good), sends and so
// requests fail at once with it while the gap lasts, and the other
// consumers (subscriptions, the backlog) go on waiting. The reader looks
// at the interface every kLinkPollNs: a link that comes up again ends the
// gap; an interface that vanished is bound again, by name, once one of
// that name is up (a new socket with the same options; the kernel's drops
// of the old one stay counted). Each gap is counted (gaps, gap_ns in
// Stats; every consumer that existed when it ended notes it, see
// Consumer::NoteGap), and each transition is logged (spdlog warnings: the
// gap opening, the gap ending with its length). failure() stays 0. A send
// that fails with ENETDOWN/ENODEV opens the gap itself (it may have taken
// the socket's error report); the reader, which then polls with a
// kLinkPollNs timeout, finds it there.
//
// Error frames (CAN_ERR_FLAG) are read too (CAN_RAW_ERR_FILTER: every
// class) and reach raw consumers only.
//
// fork(): the child's copy of an open connection is closed at once, without
// touching the parent's reader, socket or consumers: its consumers are
// closed (their waits in the child end with kClosed), its descriptors are
// the child's copies and are closed, and the reader thread, which does not
// exist in the child, is left alone. The parent goes on as before.
//
// Threads: every public member function is safe from any thread, including
// Close against sends, waits and Subscribe (a consumer added while or after
// the connection closes comes back closed): Close waits for sends under way, and the
// descriptor is closed only after the reader has stopped and no send can
// start, so a racing send fails with EBADF and never writes to a descriptor
// that was reused meanwhile. The reader thread blocks every signal.
//
// Fed mode (OpenFed): no socket and no reader thread. Frames come in from
// the caller's own reader through Feed (any thread; stamped with the steady
// clock at the call) and go out through the caller's FrameWriter. Close
// waits for writes under way and calls the writer never again; a write
// started after Close fails with EBADF without calling it. A writer may
// feed, send and close: Close called from inside it does not wait for that
// write (nor for the writes it is nested in), and the writer stays with the
// connection until then. The kernel's
// drop count is unknown there and reads 0. The connection owns the writer
// until TakeWriter (after Close) or its destruction: a writer that holds
// objects of an interpreter must be taken or destroyed where they may be
// released.
//
// Ownership: the connection owns the socket and the thread from a
// successful Open to Close (the destructor closes). Consumers it hands out
// are shared; they outlive the connection safely and are closed with it.
//
// Implemented in parts: engine/connection_socket.cpp (Open, Close, sends,
// counts), engine/fed_mode.cpp, engine/read_loop.cpp (the reader thread,
// link and clock handling), engine/leading_reads.cpp (a request reading the
// socket itself), engine/requests.cpp (subscriptions, requests, tags) and
// engine/fork_registry.cpp; engine/connection_internal.h is what they share.
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "bus/frame_reader.h"
#include "engine/dispatcher.h"
#include "engine/tags.h"

namespace vartel {

struct ConnectionOptions {
    std::string interface = "can0";
    int receive_buffer_bytes = 8 << 20;  // SO_RCVBUF(FORCE); 0: kernel default
    bool receive_own = false;            // CAN_RAW_RECV_OWN_MSGS
    // Kernel filters (CAN_RAW_FILTER) on our frames: bit masks of command
    // types and nodes as in FrameFilter; all ones = no kernel filter.
    uint64_t kernel_type_mask = ~0ULL;
    uint32_t kernel_node_mask = ~0U;
    std::size_t batch_frames = 64;  // frames per recvmmsg, 1 to kMaxBatchFrames
    // A blocking Request reads the socket itself while no other thread
    // sleeps in a wait (engine/read_gate.h); false: the reader thread reads
    // every frame and hands the answer over.
    bool requests_read = true;
    // The interface going down or away opens a gap and the reader binds
    // again when it is back (see the top of the file); false: as described
    // under Failures.
    bool reconnect = false;
};

// How long the reader thread stays parked after the last request that read
// the socket itself (engine/read_gate.h): from the first to the longest period
// while requests keep reading. Twice the longest is the longest a frame
// nobody waits for stays queued in the socket after a series of requests.
constexpr int64_t kLeadIdleFirstNs = 1000000;
constexpr int64_t kLeadIdleMaxNs = 5000000;

constexpr std::size_t kMaxBatchFrames = 65536;

// Writes one frame in fed mode: `frame` holds `bytes` bytes laid out as
// SocketCAN's canfd_frame (72) or can_frame (16). Returns 0 or -errno. Called
// from the sending thread, never after Close returned; several threads may
// call it at once.
using FrameWriter = std::function<int(const uint8_t* frame, std::size_t bytes)>;
// How long the reader looks for the interface vanishing after its link went
// down, before it reports the link down.
constexpr int64_t kLinkSettleNs = 100000000;
// How often the reader looks at the interface during a gap (reconnect).
constexpr int64_t kLinkPollNs = 50000000;

struct ConnectionStats {
    uint64_t received = 0;         // frames read from the socket, any kind
    uint64_t received_ours = 0;    // of those, standard-id data frames
    uint64_t sent = 0;             // frames written
    uint64_t dropped_kernel = 0;   // frames the kernel dropped on this socket
    uint64_t dropped_queue = 0;    // frames refused by full consumer queues, backlogs aside
    uint64_t dropped_backlog = 0;  // frames refused by full backlog consumers
    uint64_t gaps = 0;             // gaps ended (reconnect): the interface down or away
    uint64_t gap_ns = 0;           // their total length, steady clock
};

// What a request waits for.
struct ReplySpec {
    FrameFilter filter;       // type_mask, tag_type_mask, bootloader_answered
    bool assign_tag = false;  // put a free tag in msg.uuid and match it

    // The answer of these types; see FrameFilter for each field.
    static ReplySpec Of(uint64_t type_mask, uint64_t tag_type_mask, int bootloader_answered,
                        bool assign_tag, uint64_t index_type_mask, uint8_t index) {
        ReplySpec reply;
        reply.filter.type_mask = type_mask;
        reply.filter.tag_type_mask = tag_type_mask;
        reply.filter.bootloader_answered = bootloader_answered;
        reply.filter.index_type_mask = index_type_mask;
        reply.filter.index = index;
        reply.assign_tag = assign_tag;
        return reply;
    }
};

class Connection {
public:
    Connection() = default;
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Opens, configures and binds the socket and starts the reader. Returns
    // 0 or -errno (ENODEV: no such interface; EINVAL: batch_frames out of
    // range; ENOMEM; others as the kernel says). A connection opens once.
    int Open(const ConnectionOptions& options);
    // Opens in fed mode (see the top of the file): `name` names the link in
    // interface(); `writer` sends. 0, or -EINVAL (no writer), -EALREADY.
    int OpenFed(const std::string& name, FrameWriter writer);
    // Fed mode: delivers one received frame. `can_id` as SocketCAN has it
    // (flag bits included); `flags` the CAN FD flags byte (vartel_id::kFdFdf
    // set: an FD frame of up to 64 data bytes, else classic, up to 8);
    // `arrival_system_ns` its arrival (ns since the Unix epoch). 0, kClosed,
    // -EINVAL (too long), -ENOTSUP (not fed).
    int Feed(uint32_t can_id, uint8_t flags, const uint8_t* data, std::size_t length,
             int64_t arrival_system_ns);
    // Fed mode: delivers `n` frames as read (each's bytes, read_bytes and
    // arrival_system_ns as Feed would set them; the steady stamp is set
    // here), with one wake-up per consumer for them all, as a reader's
    // batch. 0, kClosed, -EINVAL (a length over its layout's), -ENOTSUP.
    int FeedFrames(ReceivedFrame* frames, std::size_t n);
    // Fed mode: the caller's link failed with `err` (positive errno): every
    // wait, now and later, ends with it, and sends fail with it. Not
    // `sticky`: only the waits under way end with it (a link gone down, as
    // the reader reports ENETDOWN); later waits and sends go on.
    void ReportFailure(int err, bool sticky = true);
    // The writer, moved out once the connection is closed (else empty; and
    // empty from inside the writer, which must not end itself).
    FrameWriter TakeWriter();
    bool fed() const { return fed_; }

    // Stops the reader, closes every consumer and the socket. Idempotent.
    void Close();
    bool is_open() const { return state_.load() == State::kOpen; }

    // Sends `msg` to `node` as one CAN FD frame (the encoding rule).
    // 0 or -errno; -EBADF when closed.
    int Send(const vartel_msg_t& msg, uint8_t node);
    // Sends any frame: `can_id` as SocketCAN has it (flag bits included),
    // up to 64 data bytes (FD) or 8 (classic). 0 or -errno.
    int SendRaw(uint32_t can_id, const uint8_t* data, std::size_t length, bool fd,
                uint8_t fd_flags);

    // A new consumer of received frames; see Dispatcher::Add (`backlog`:
    // its drops count as dropped_backlog). Closed when the connection is.
    // `answer`: it holds a request's answer (reconnect fails it for good
    // when the link goes away; Dispatcher::FailAnswers).
    std::shared_ptr<Consumer> Subscribe(const FrameFilter& filter, std::size_t capacity,
                                        bool backlog = false, bool answer = false);
    void Unsubscribe(const std::shared_ptr<Consumer>& consumer);

    // Sends `msg` to `node` and waits for the answer `reply` describes (from
    // that node; from any node for vartel_id::kBroadcastNode), at most
    // `timeout_ns` per try, sending again up to `resends` times. With
    // reply.assign_tag the message carries a free tag for `node` (see
    // TagAllocator), waited for up to
    // `timeout_ns` when every tag is in flight or hard-held (the hook is
    // called meanwhile); when the request ends its tag stays taken as
    // ReleaseTag says, so that no late or repeated answer meets a newer
    // request. On kOk `answer` holds the reply.
    // Results: kOk, kTimedOut, kInterrupted, kClosed, -EAGAIN (no free tag
    // in time) or the -errno of a failed send or a bus failure.
    // Cost: one steady-clock reading (the tag's, the filter's and the first
    // try's start; a resend reads it again, and so does ending without the
    // answer); the answer's consumer is the calling thread's own, kept
    // from its last request (of any connection) and made as new for this
    // one, so a request allocates nothing once its thread made one. While
    // no other thread sleeps in a wait, the calling thread reads the socket
    // itself for up to kWaitSliceNs (delivering every frame it reads to
    // every consumer, as the reader thread would), and then waits as usual:
    // the answer comes without a thread hand-over.
    int Request(vartel_msg_t msg, uint8_t node, const ReplySpec& reply, int64_t timeout_ns,
                int resends, ReceivedFrame& answer, const WaitHook& hook);

    // The first half of Request, for callers that send and wait on their
    // own (an event loop): masks `node` to its 5 bits, takes a free tag for
    // it when reply.assign_tag (waiting up to `tag_wait_ns`; written into
    // msg.uuid) and subscribes the answer's consumer (`capacity` frames)
    // before anything is sent, so the answer cannot slip past. On 0 the
    // caller owns `started`: it unsubscribes the consumer and ends the tag
    // (ReleaseTag) when done. kClosed or -EAGAIN (no free tag) leave
    // nothing to undo.
    struct StartedRequest {
        uint8_t node = 0;
        uint8_t tag = 0;  // 0: none taken
        std::shared_ptr<Consumer> consumer;
    };
    int BeginRequest(vartel_msg_t& msg, uint8_t node, const ReplySpec& reply, int64_t tag_wait_ns,
                     std::size_t capacity, StartedRequest& started);

    ConnectionStats Stats() const;
    // Requests that read the socket themselves so far (benchmarks, tests).
    uint64_t requests_that_read() const { return gate_ != nullptr ? gate_->leads() : 0; }
    const std::string& interface() const { return interface_; }
    // The error that ended the reader (positive errno), or 0.
    int failure() const { return dispatcher_.sticky_error(); }
    // During a gap (reconnect) its errno: ENETDOWN (the link is down) or
    // ENODEV (the interface is away); 0 while the link is up.
    int link_error() const { return link_error_.load(); }

    TagAllocator& tags() { return tags_; }

    // Ends a request's tag (taken for `node`, 0-31). The request's window
    // is its last try: sent at steady time `last_send_ns` (read before the
    // send), waiting `timeout_ns` (at most kTagHoldMaxNs counts).
    // - A request to one node answered within its first try's window
    //   (`answered_first_try`): the tag stays taken for that node until the
    //   window ends, as a soft hold. A repeated answer (the node answering
    //   twice) is due within the window as any answer is, so it meets no
    //   newer request, unless the node's row runs out of free tags: then the
    //   oldest soft-held tag (255 requests back) is taken again rather than
    //   making the request wait, so a request loop keeps its pace.
    // - Any other request, answered after a resend, or not at all (timed
    //   out, interrupted, failed), and any broadcast (ended by its first
    //   answer while the other nodes may still be answering, in time or
    //   late): a try's answer may still come late, so the tag stays taken,
    //   for every node the request went to, until the window ends and then
    //   for the late-answer hold, its timeout within kTagHoldMinNs to
    //   kTagHoldMaxNs, counted from the window's end or from now, whichever
    //   is later.
    //   These holds are hard: a request waits for a tag (and ends with
    //   -EAGAIN) only while every tag of its node is in flight or hard-held.
    void ReleaseTag(uint8_t node, uint8_t tag, bool answered_first_try, int64_t last_send_ns,
                    int64_t timeout_ns);

    static constexpr int64_t kTagHoldMinNs = 1000000000;
    static constexpr int64_t kTagHoldMaxNs = 10000000000;

private:
    enum class State { kNew, kOpen, kClosed };
    static void* ReaderMain(void* self);
    void ReadLoop();
    // After ENETDOWN: what it turned out to be, without reporting it:
    // ENODEV (the interface is gone), another errno the socket reported, or
    // ENETDOWN (the link is down, or Close came first).
    int SettleLinkDown();
    bool InterfaceGone() const;
    // A new socket with `options` bound to its interface: 0 with `fd` and
    // `ifindex` set, or -errno (nothing left open).
    static int OpenSocket(const ConnectionOptions& options, int& fd, int& ifindex);
    // Reconnect (engine/read_loop.cpp). OpenGap (any thread: the reader or a
    // leading request that read the error, a send that took it): the link
    // went down (ENETDOWN) or away (ENODEV); the answers under way fail with
    // it; logged. AwaitLink (the reader, holding the read token): looks at
    // the interface until the gap ends (true) or Close (false). CloseGap
    // (the same): counts and logs it.
    void OpenGap(int err);
    bool AwaitLink();
    void CloseGap();
    // Binds a new socket to the interface of that name; 0 or -errno.
    int Rebind();
    int WriteFrame(const void* frame, std::size_t bytes);
    // Counts a batch (received, received_ours) and then delivers it: no
    // consumer holds a frame that the counts lack (engine/connection_socket.cpp).
    void CountAndDeliver(const ReceivedFrame* frames, std::size_t n);
    // Holding the read token: reads one batch (its stamps mapped by
    // stamps_) and delivers it. The FrameReader's result.
    int ReadBatch();
    // A read failed with `n` (< 0, not EAGAIN or EINTR): reports it as the
    // reader always did. Returns true when reading is over for good; `err`
    // is the errno the waits under way got.
    bool ReportReadError(int n, int& err);
    // After the clock descriptor fired: the system clock was set; re-arms
    // it and tells stamps_. Holding the read token.
    void RefreshClockOffset();
    // The leading part of Request: reads the socket until `consumer` has the
    // answer, the try's deadline passed (kTimedOut) or its first slice
    // ended (kNotYet: stepped down, wait as usual). Steps down on every
    // result but kOk and kTimedOut (then `leading` stays true).
    int Lead(Consumer& consumer, ReceivedFrame& answer, int64_t start_ns, int64_t timeout_ns,
             bool& leading);
    // BeginRequest up to the subscription: the node, the tag (`now_ns`: the
    // steady time just read; later if the tag had to be waited for) and the
    // answer's filter.
    int PrepareRequest(vartel_msg_t& msg, uint8_t node, const ReplySpec& reply, int64_t tag_wait_ns,
                       const WaitHook& hook, int64_t& now_ns, StartedRequest& started,
                       FrameFilter& filter);
    // Fed mode's halves of Close and WriteFrame (engine/fed_mode.cpp).
    void CloseFed();
    int WriteFed(const void* frame, std::size_t bytes);
    // The registry of open connections that the fork handlers go over
    // (engine/fork_registry.cpp): Register installs the handlers once per
    // process; Unregister is idempotent.
    static void Register(Connection* c);
    static void Unregister(Connection* c);
    // fork handlers over every open connection (pthread_atfork).
    static void PrepareForkAll();
    static void ParentAfterForkAll();
    static void ChildAfterForkAll();

    std::atomic<State> state_{State::kNew};
    std::string interface_;
    int ifindex_ = 0;
    int fd_ = -1;
    int stop_fd_ = -1;                     // eventfd that wakes the reader to stop
    std::unique_ptr<FrameReader> frames_;  // the reader thread's buffers
    pthread_t reader_{};
    bool reader_started_ = false;
    // Sends hold it shared; Close takes it exclusively before closing fd_.
    mutable std::shared_mutex fd_guard_;
    Dispatcher dispatcher_;
    TagAllocator tags_;
    // Who reads the socket (none in fed mode, or without requests_read).
    std::shared_ptr<ReadGate> gate_;
    // A CLOCK_REALTIME timerfd that turns readable when the system clock is
    // set (TFD_TIMER_CANCEL_ON_SET); -1 where there is none: then a set is
    // seen only by the clocks each batch reads (StampMapper::BeginBatch).
    // The stamps' mapping, under the read token.
    int clock_fd_ = -1;
    StampMapper stamps_;
    std::atomic<uint64_t> received_{0};
    std::atomic<uint64_t> received_ours_{0};
    std::atomic<uint64_t> sent_{0};
    std::atomic<uint64_t> dropped_kernel_at_close_{0};
    // Reconnect: the options to bind again with; the drops of the sockets
    // replaced so far (under fd_guard_); the gap under way (its errno, 0
    // while up; its start, written under the read token) and the gaps ended.
    ConnectionOptions options_;
    uint64_t dropped_kernel_replaced_ = 0;
    std::atomic<int> link_error_{0};
    std::mutex gap_mutex_;  // link_error_'s changes and the gap's start
    int64_t gap_start_steady_ns_ = 0;
    int64_t gap_start_system_ns_ = 0;
    int last_rebind_error_ = 0;  // the reader's
    std::atomic<uint64_t> gaps_{0};
    std::atomic<uint64_t> gap_ns_{0};
    // Fed mode. writers_busy_ counts writer calls under way; Close waits
    // for none.
    bool fed_ = false;
    FrameWriter writer_;
    std::mutex writer_mutex_;
    std::condition_variable writers_idle_;
    int writers_busy_ = 0;
};

}  // namespace vartel
