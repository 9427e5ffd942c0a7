// The connection, its consumers and requests (engine/connection.h).
//
// Every call that waits or does I/O converts its arguments with the
// interpreter lock held, runs the core without it, and builds its Python
// result after re-taking it. Waits call back into Python only to run signal
// handlers (PyErr_CheckSignals), so Ctrl-C ends them; the exception the
// handler raised is re-raised. Status results come back as ints (0 or
// -errno); the package `vartel` turns them into exceptions.
//
// Interpreter exit: a daemon thread may still be in a wait when the
// interpreter finalizes. Taking the interpreter lock then ends the thread
// (pthread_exit, unwinding its stack), which must never happen inside a
// destructor: the lock is re-taken by plain calls here, never by a scope
// guard, and a thread whose wait ends once the interpreter is finalizing
// (any thread but the one that finalizes) is parked for good instead of
// re-taking it; the process is about to end.
#include <cxxabi.h>
#include <pthread.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "class_setup.h"
#include "engine/connection.h"
#include "host_records.h"
#include "protocol/can_id.h"
#include "registrars.h"

namespace hbind {
namespace {

using vartel::Connection;
using vartel::Consumer;
// Consumer methods take the holder: a Consumer made by `__new__` alone has
// none, and pybind11 then refuses the call ("Unable to cast from non-held to
// held instance") instead of handing over uninitialised memory.
using ConsumerRef = const std::shared_ptr<Consumer>&;

// The thread that runs the interpreter's exit (atexit handlers, then
// finalization), once known.
std::atomic<bool> g_exit_thread_known{false};
pthread_t g_exit_thread;

bool InterpreterFinalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

// True when this thread must not take the interpreter lock again.
bool MustNotReturnToPython() {
    if (!InterpreterFinalizing()) {
        return false;
    }
    return !g_exit_thread_known.load() || pthread_equal(g_exit_thread, pthread_self()) == 0;
}

[[noreturn]] void ParkForever() {
    for (;;) {
        pause();
    }
}

void ReturnToPython(PyThreadState* state) {
    if (MustNotReturnToPython()) {
        ParkForever();
    }
    PyEval_RestoreThread(state);
}

// Any negative value means no limit, so both FOREVER (-1) and -5 become kForever, while 0 and
// positive values pass unchanged.
int64_t ToTimeoutNs(int64_t timeout_ns) { return timeout_ns < 0 ? vartel::kForever : timeout_ns; }

// Runs `f` without the interpreter lock (see the top of the file).
template <typename F>
auto WithoutGil(F&& f) -> decltype(f()) {
    PyThreadState* state = PyEval_SaveThread();
    try {
        auto result = f();
        ReturnToPython(state);
        return result;
    } catch (abi::__forced_unwind&) {
        throw;  // the thread is ending inside the interpreter: leave it be
    } catch (...) {
        ReturnToPython(state);
        throw;
    }
}

// A wait that first looks at what is queued with the interpreter lock held
// (`wait(0)` never sleeps, and the consumer's lock is never held by a thread
// that waits for the interpreter's), and lets go of the lock only when it
// has to sleep: a consumer that keeps up pays no lock hand-over per call.
template <typename Wait>
int LookThenWait(int64_t timeout_ns, Wait&& wait) {
    const int status = wait(0);
    if (status != vartel::kTimedOut || timeout_ns == 0) {
        return status;
    }
    return WithoutGil([&] { return wait(ToTimeoutNs(timeout_ns)); });
}

// Runs the interpreter's signal handlers from inside a wait. Signals are
// handled in the main thread only; a finalizing interpreter ends the wait.
bool SignalPending() {
    if (MustNotReturnToPython()) {
        return true;
    }
    const PyGILState_STATE gil = PyGILState_Ensure();
    const bool raised = PyErr_CheckSignals() != 0;
    PyGILState_Release(gil);
    return raised;
}

// A fresh zero-filled record holding the frame: the result owns it.
vartel_msg_t Decoded(const ReceivedFrame& frame) {
    // Clearing first gives every byte that decoding leaves alone, padding included, a defined
    // value of zero.
    vartel_msg_t msg;
    std::memset(&msg, 0, sizeof msg);
    DecodeReceived(frame, msg);
    return msg;
}

// A Message of its own holding the decoded frame (host_records.h).
py::object DecodedObject(const ReceivedFrame& frame) { return MessageObject(Decoded(frame)); }

// (timestamp_ns, can_id, flags, data) as the kernel gave them.
py::tuple RawTuple(const ReceivedFrame& frame) {
    uint32_t id = 0;
    std::memcpy(&id, frame.bytes, sizeof id);
    const bool fd = frame.read_bytes >= kCanFdFrameBytes;
    std::size_t len = frame.bytes[kCanFrameLengthOffset];
    const std::size_t max_len = fd ? vartel_id::kFdMaxLength : vartel_id::kClassicMaxLength;
    if (len > max_len) {
        len = max_len;
    }
    const uint8_t flags =
        fd ? static_cast<uint8_t>(frame.bytes[kCanFrameLengthOffset + 1] | vartel_id::kFdFdf)
           : uint8_t{0};
    return py::make_tuple(
        frame.arrival_system_ns, id, flags,
        py::bytes(reinterpret_cast<const char*>(frame.bytes + kCanFrameDataOffset), len));
}

// The writer of a fed connection: calls `send(can_id, flags, data, fd)`
// (flags: the CAN FD flags byte, FDF set on FD frames) with the interpreter
// lock taken, from the sending thread. `send` returns 0 or a positive errno;
// an exception it raises is reported as unraisable (sys.unraisablehook) and
// the write fails with EIO. The callable is released only with the lock
// held: the binding takes the writer back after close.
vartel::FrameWriter PythonWriter(py::object send) {
    return [send](const uint8_t* frame, std::size_t bytes) -> int {
        if (MustNotReturnToPython()) {
            return -EBADF;
        }
        uint32_t id = 0;
        std::memcpy(&id, frame, sizeof id);
        const bool fd = bytes >= kCanFdFrameBytes;
        std::size_t len = frame[kCanFrameLengthOffset];
        len = std::min<std::size_t>(len, fd ? 64 : 8);
        const uint8_t flags =
            fd ? static_cast<uint8_t>(frame[kCanFrameLengthOffset + 1] | vartel_id::kFdFdf)
               : uint8_t{0};
        const PyGILState_STATE gil = PyGILState_Ensure();
        int status = -EIO;
        try {
            const py::object result = send(
                id, flags,
                py::bytes(reinterpret_cast<const char*>(frame + kCanFrameDataOffset), len), fd);
            const int err = result.cast<int>();
            status = err > 0 ? -err : err;
        } catch (py::error_already_set& e) {
            e.discard_as_unraisable("vartel: sending a frame through the bus");
        } catch (const py::cast_error&) {
            PyErr_WarnEx(PyExc_RuntimeWarning, "vartel: the bus's send returned no int", 1);
            PyErr_Clear();
        }
        PyGILState_Release(gil);
        return status;
    };
}

// Raises the pending exception of a signal handler.
void RaiseIfInterrupted(int status) {
    // Needs the lock, so call it after the release block has ended. An interrupted status with no
    // exception pending does not throw; it goes back to the caller as an ordinary status.
    if (status == vartel::kInterrupted && PyErr_Occurred() != nullptr) {
        throw py::error_already_set();
    }
}

}  // namespace

void BindEngine(py::module_& m) {
    m.attr("FOREVER") = -1;
    m.attr("TIMED_OUT") = vartel::kTimedOut;
    m.attr("INTERRUPTED") = vartel::kInterrupted;
    m.attr("CLOSED") = vartel::kClosed;

    py::class_<Consumer, std::shared_ptr<Consumer>>(m, "Consumer")
        .def(
            "take",
            [](ConsumerRef c, int64_t timeout_ns, uint64_t type_mask,
               uint32_t node_mask) -> std::pair<int, py::object> {
                ReceivedFrame frame;
                vartel::FrameFilter accept;
                accept.type_mask = type_mask;
                accept.node_mask = node_mask;
                const bool any = type_mask == ~0ULL && node_mask == ~0U;
                const int status = LookThenWait(timeout_ns, [&](int64_t ns) {
                    return c->Take(frame, ns, SignalPending, any ? nullptr : &accept);
                });
                RaiseIfInterrupted(status);
                if (status != 0) {
                    return {status, py::none()};
                }
                return {0, c->filter().raw ? py::object(RawTuple(frame)) : DecodedObject(frame)};
            },
            py::arg("timeout_ns"), py::arg("type_mask") = ~0ULL, py::arg("node_mask") = ~0U)
        .def(
            "take_batch",
            [](ConsumerRef c, std::size_t max_frames, int64_t timeout_ns) {
                std::vector<ReceivedFrame> frames;
                // What can be queued, not what was asked for.
                frames.reserve(std::min(max_frames, c->capacity()));
                const int status = LookThenWait(timeout_ns, [&](int64_t ns) {
                    return c->TakeBatch(frames, max_frames, ns, SignalPending);
                });
                RaiseIfInterrupted(status);
                py::list out(frames.size());
                const bool raw = c->filter().raw;
                for (std::size_t i = 0; i < frames.size(); ++i) {
                    out[i] = raw ? py::object(RawTuple(frames[i])) : DecodedObject(frames[i]);
                }
                return std::make_pair(status, out);
            },
            py::arg("max_frames"), py::arg("timeout_ns"))
        .def(
            "peek",
            [](ConsumerRef c, uint64_t after_seq, int64_t timeout_ns, uint64_t type_mask,
               uint32_t node_mask, std::size_t max_frames) {
                std::vector<std::pair<uint64_t, ReceivedFrame>> frames;
                vartel::FrameFilter accept;
                accept.type_mask = type_mask;
                accept.node_mask = node_mask;
                const bool any = type_mask == ~0ULL && node_mask == ~0U;
                const int status = LookThenWait(timeout_ns, [&](int64_t ns) {
                    return c->Peek(frames, after_seq, max_frames, ns, SignalPending,
                                   any ? nullptr : &accept);
                });
                RaiseIfInterrupted(status);
                py::list out(frames.size());
                for (std::size_t i = 0; i < frames.size(); ++i) {
                    out[i] = py::make_tuple(frames[i].first, DecodedObject(frames[i].second));
                }
                return std::make_pair(status, out);
            },
            py::arg("after_seq"), py::arg("timeout_ns"), py::arg("type_mask") = ~0ULL,
            py::arg("node_mask") = ~0U, py::arg("max_frames") = 256)
        .def(
            "remove", [](ConsumerRef c, uint64_t seq) { return c->Remove(seq); }, py::arg("seq"))
        .def("fileno", [](ConsumerRef c) { return c->EventFd(); })
        .def("clear_event", [](ConsumerRef c) { c->ClearEvent(); })
        .def("close", [](ConsumerRef c) { c->Close(); })
        .def_property_readonly("closed", [](ConsumerRef c) { return c->closed(); })
        .def_property_readonly("size", [](ConsumerRef c) { return c->size(); })
        .def_property_readonly("capacity", [](ConsumerRef c) { return c->capacity(); })
        .def_property_readonly("dropped", [](ConsumerRef c) { return c->dropped(); })
        .def_property_readonly("taken", [](ConsumerRef c) { return c->taken(); })
        .def_property_readonly("raw", [](ConsumerRef c) { return c->filter().raw; })
        .def_property_readonly("gaps", [](ConsumerRef c) {
            // (count, total ns, last start, last end: system clock ns)
            const Consumer::Gaps g = c->gaps();
            return py::make_tuple(g.count, g.total_ns, g.last_start_system_ns,
                                  g.last_end_system_ns);
        });

    py::class_<Connection> connection(m, "Connection");
    // Made by `__new__` alone, a connection is a fresh, unopened one.
    vbind::FreshBeforeInit(connection);
    connection.def(py::init<>())
        .def(
            "open",
            [](Connection& c, const std::string& interface, int receive_buffer_bytes,
               bool receive_own, uint64_t kernel_type_mask, uint32_t kernel_node_mask,
               std::size_t batch_frames, bool requests_read, bool reconnect) {
                vartel::ConnectionOptions o;
                o.requests_read = requests_read;
                o.reconnect = reconnect;
                o.interface = interface;
                o.receive_buffer_bytes = receive_buffer_bytes;
                o.receive_own = receive_own;
                o.kernel_type_mask = kernel_type_mask;
                o.kernel_node_mask = kernel_node_mask;
                o.batch_frames = batch_frames;
                return WithoutGil([&] { return c.Open(o); });
            },
            py::arg("interface"), py::arg("receive_buffer_bytes"), py::arg("receive_own"),
            py::arg("kernel_type_mask"), py::arg("kernel_node_mask"), py::arg("batch_frames"),
            py::arg("requests_read") = true, py::arg("reconnect") = false)
        .def(
            "open_fed",
            [](Connection& c, const std::string& name, py::object send) {
                if (!PyCallable_Check(send.ptr())) {
                    throw py::type_error("send must be callable");
                }
                return c.OpenFed(name, PythonWriter(std::move(send)));
            },
            py::arg("name"), py::arg("send"))
        .def(
            "feed",
            [](Connection& c, uint32_t can_id, uint8_t flags, const py::buffer& data,
               int64_t timestamp_ns) {
                uint8_t bytes[64];
                std::size_t length = 0;
                {
                    const py::buffer_info info = data.request();
                    length = static_cast<std::size_t>(info.size * info.itemsize);
                    if (length > sizeof bytes) {
                        return -EINVAL;
                    }
                    std::memcpy(bytes, info.ptr, length);
                }
                return WithoutGil(
                    [&] { return c.Feed(can_id, flags, bytes, length, timestamp_ns); });
            },
            py::arg("can_id"), py::arg("flags"), py::arg("data"), py::arg("timestamp_ns"))
        .def(
            "report_failure", [](Connection& c, int err) { c.ReportFailure(err); },
            py::arg("errno"))
        .def_property_readonly("fed", &Connection::fed)
        .def("close",
             [](Connection& c) {
                 WithoutGil([&] {
                     c.Close();
                     return 0;
                 });
                 // A fed connection's writer holds Python objects: released here, with the
                 // lock held.
                 vartel::FrameWriter writer = c.TakeWriter();
                 writer = nullptr;
             })
        .def_property_readonly("is_open", &Connection::is_open)
        .def_property_readonly("failure", &Connection::failure)
        .def_property_readonly("link_error", &Connection::link_error)
        .def_property_readonly("requests_that_read", &Connection::requests_that_read)
        .def_property_readonly("interface", &Connection::interface)
        .def(
            "send",
            [](Connection& c, const vartel_msg_t& msg, uint8_t node) {
                const vartel_msg_t copy = msg;
                return WithoutGil([&] { return c.Send(copy, node); });
            },
            py::arg("msg"), py::arg("node"))
        .def(
            "send_raw",
            [](Connection& c, uint32_t can_id, const py::bytes& data, bool fd, uint8_t flags) {
                std::string bytes = data;  // copied while the lock is held
                return WithoutGil([&] {
                    return c.SendRaw(can_id, reinterpret_cast<const uint8_t*>(bytes.data()),
                                     bytes.size(), fd, flags);
                });
            },
            py::arg("can_id"), py::arg("data"), py::arg("fd"), py::arg("flags"))
        .def(
            "subscribe",
            [](Connection& c, uint64_t type_mask, uint32_t node_mask, bool raw,
               std::size_t capacity, bool backlog) {
                vartel::FrameFilter f;
                f.type_mask = type_mask;
                f.node_mask = node_mask;
                f.raw = raw;
                return c.Subscribe(f, capacity, backlog);
            },
            py::arg("type_mask"), py::arg("node_mask"), py::arg("raw"), py::arg("capacity"),
            py::arg("backlog") = false)
        .def("unsubscribe", &Connection::Unsubscribe, py::arg("consumer"))
        .def(
            "request",
            [](Connection& c, const vartel_msg_t& msg, uint8_t node, uint64_t type_mask,
               uint64_t tag_type_mask, int bootloader_answered, bool assign_tag, int64_t timeout_ns,
               int resends, uint64_t index_type_mask, uint8_t index) -> py::tuple {
                const vartel::ReplySpec reply =
                    vartel::ReplySpec::Of(type_mask, tag_type_mask, bootloader_answered, assign_tag,
                                          index_type_mask, index);
                const vartel_msg_t copy = msg;
                ReceivedFrame answer;
                const int status = WithoutGil([&] {
                    return c.Request(copy, node, reply, ToTimeoutNs(timeout_ns), resends, answer,
                                     SignalPending);
                });
                RaiseIfInterrupted(status);
                if (status != 0) {
                    return py::make_tuple(status, py::none(), 0);
                }
                // An ACKNOWLEDGE's error beside it: the caller's refusal check
                // reads no property.
                const vartel_msg_t decoded = Decoded(answer);
                const int32_t ack_error = decoded.type == ACKNOWLEDGE ? decoded.ack.error : 0;
                return py::make_tuple(0, MessageObject(decoded), ack_error);
            },
            py::arg("msg"), py::arg("node"), py::arg("type_mask"), py::arg("tag_type_mask"),
            py::arg("bootloader_answered"), py::arg("assign_tag"), py::arg("timeout_ns"),
            py::arg("resends"), py::arg("index_type_mask") = 0, py::arg("index") = 0)
        .def("stats", [](const Connection& c) {
            const vartel::ConnectionStats s = c.Stats();
            return py::make_tuple(s.received, s.received_ours, s.sent, s.dropped_kernel,
                                  s.dropped_queue, s.dropped_backlog, s.gaps, s.gap_ns);
        });
    m.attr("MAX_BATCH_FRAMES") = vartel::kMaxBatchFrames;
    // Called by an atexit handler: the thread that runs the interpreter's
    // exit keeps returning from waits while it finalizes; any other parks.
    m.def("note_exit_thread", [] {
        g_exit_thread = pthread_self();
        g_exit_thread_known.store(true);
    });
}

}  // namespace hbind
