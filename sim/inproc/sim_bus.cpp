#include "inproc/sim_bus.h"

#include <linux/can.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "bus/received_frame.h"
#include "core/sim_log.h"
#include "protocol/can_id.h"
#include "protocol/vartel_msg.h"

namespace vsim {

namespace {

// One attached connection. Owned by the connection's writer; its
// destruction unties the connection from the bus.
struct Port {
    std::shared_ptr<SimBus::Shared> bus;
    vartel::Connection* connection = nullptr;
    bool receive_own = false;
    std::vector<ReceivedFrame> batch;  // under the bus's mutex: frames to feed
    ~Port();
};

}  // namespace

struct SimBus::Shared {
    explicit Shared(const SimOptions& options)
        : fleet(options.nodes, options.node, options.faults, options.seed, SteadyClockNs()),
          pid(getpid()) {}

    // Under mutex: adds one frame (canfd_frame or can_frame layout, `bytes`
    // long) to the batch of every port but `from` (and of `from` with
    // receive_own); Flush feeds them.
    void Deliver(const uint8_t* frame, std::size_t bytes, const Port* from, int64_t system_ns) {
        ReceivedFrame received;
        std::memset(received.bytes, 0, sizeof received.bytes);
        const bool fd = bytes >= kCanFdFrameBytes;
        received.read_bytes = static_cast<uint32_t>(fd ? kCanFdFrameBytes : sizeof(can_frame));
        std::memcpy(received.bytes, frame, received.read_bytes);
        if (fd) {
            received.bytes[kCanFrameLengthOffset + 1] |= vartel_id::kFdFdf;
        }
        received.arrival_system_ns = system_ns;
        received.arrival_steady_ns = 0;  // set when fed
        for (Port* port : ports) {
            if (port != from || port->receive_own) {
                port->batch.push_back(received);
            }
        }
    }

    // Under mutex: feeds every port its batch, one wake-up per consumer.
    void Flush() {
        for (Port* port : ports) {
            if (!port->batch.empty()) {
                (void)port->connection->FeedFrames(port->batch.data(), port->batch.size());
                port->batch.clear();
            }
        }
    }

    // Under mutex: runs the fleet to `now_ns` and puts what is due on the
    // bus (or discards it while the link is down).
    void RunDue(int64_t now_ns) {
        fleet.Advance(now_ns);
        fleet.TakeDue(now_ns, due);
        if (due.empty()) {
            return;
        }
        if (!link) {
            discarded_link_down += due.size();
            due.clear();
            return;
        }
        const int64_t system_ns = SystemClockNs();
        uint8_t frame[kCanFdFrameBytes];
        for (const OutFrame& out : due) {
            EncodeFrame(out.msg, out.node, frame);
            Deliver(frame, sizeof frame, nullptr, system_ns);
        }
        node_frames_sent += due.size();
        due.clear();
        Flush();
    }

    // A connection's writer: the frame goes on the bus (see sim_bus.h).
    int Send(const Port* from, const uint8_t* frame, std::size_t bytes) {
        std::lock_guard<std::mutex> lock(mutex);
        if (closed) {
            return -ENODEV;
        }
        if (!link) {
            return -ENETDOWN;
        }
        ++host_frames;
        const int64_t now_ns = SteadyClockNs();
        Deliver(frame, bytes, from, SystemClockNs());
        uint32_t can_id = 0;
        std::memcpy(&can_id, frame, sizeof can_id);
        if ((can_id & CAN_ERR_FLAG) == 0) {
            // As vartel-sim's socket reads it: a classic frame zero-filled.
            uint8_t padded[kCanFdFrameBytes] = {};
            std::memcpy(padded, frame, std::min(bytes, sizeof padded));
            vartel_msg_t msg;
            std::memset(&msg, 0, sizeof msg);
            DecodeFrame(padded, msg);
            fleet.OnFrame(msg, now_ns);
        }
        RunDue(now_ns);
        Flush();  // the host's frame when no node answered at once
        if (fleet.NextDeadlineNs() < pump_deadline_ns) {
            wake.notify_one();
        }
        return 0;
    }

    void Pump() {
        std::unique_lock<std::mutex> lock(mutex);
        while (!stopping) {
            RunDue(SteadyClockNs());
            pump_deadline_ns = fleet.NextDeadlineNs();
            if (pump_deadline_ns == kNever) {
                wake.wait(lock);
            } else {
                const std::chrono::steady_clock::time_point until{
                    std::chrono::nanoseconds(pump_deadline_ns)};
                wake.wait_until(lock, until);
            }
        }
    }

    mutable std::mutex mutex;
    std::condition_variable wake;
    Fleet fleet;
    std::vector<OutFrame> due;
    std::vector<Port*> ports;
    bool link = true;
    bool closed = false;
    bool stopping = false;
    int64_t pump_deadline_ns = kNever;  // what the pump sleeps until
    uint64_t host_frames = 0;
    uint64_t node_frames_sent = 0;
    uint64_t discarded_link_down = 0;
    pid_t pid;
    std::unique_ptr<std::thread> pump;
};

namespace {

Port::~Port() {
    if (getpid() != bus->pid) {
        return;  // a fork's child: the mutex may be held by a thread it lacks
    }
    std::lock_guard<std::mutex> lock(bus->mutex);
    auto& ports = bus->ports;
    ports.erase(std::remove(ports.begin(), ports.end(), this), ports.end());
}

}  // namespace

SimBus::SimBus(const SimOptions& options) : shared_(std::make_shared<Shared>(options)) {
    log::SetLevel(spdlog::level::from_str(options.log_level));
    // The pump blocks every signal (they go to the process's other threads),
    // as the engine's reader does.
    sigset_t all;
    sigset_t old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    Shared* shared = shared_.get();
    shared_->pump = std::make_unique<std::thread>([shared] { shared->Pump(); });
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

SimBus::~SimBus() { Close(); }

int SimBus::Attach(vartel::Connection& connection, const std::string& name, bool receive_own) {
    auto port = std::make_shared<Port>();
    port->bus = shared_;
    port->connection = &connection;
    port->receive_own = receive_own;
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        if (shared_->closed) {
            return -ENODEV;
        }
    }
    Port* const raw = port.get();
    const int status = connection.OpenFed(name, [port](const uint8_t* frame, std::size_t bytes) {
        return port->bus->Send(port.get(), frame, bytes);
    });
    if (status != 0) {
        return status;
    }
    std::lock_guard<std::mutex> lock(shared_->mutex);
    if (shared_->closed) {
        connection.ReportFailure(ENODEV);
    } else {
        shared_->ports.push_back(raw);
    }
    return 0;
}

void SimBus::SetLink(bool up) {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    if (shared_->link == up || shared_->closed) {
        return;
    }
    shared_->link = up;
    if (!up) {
        for (Port* port : shared_->ports) {
            port->connection->ReportFailure(ENETDOWN, /*sticky=*/false);
        }
    }
}

bool SimBus::link_up() const {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->link;
}

std::size_t SimBus::attached() const {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->ports.size();
}

SimBusStats SimBus::Stats() const {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    SimBusStats s;
    s.fleet = shared_->fleet.Stats();
    s.host_frames = shared_->host_frames;
    s.node_frames_sent = shared_->node_frames_sent;
    s.discarded_link_down = shared_->discarded_link_down;
    return s;
}

void SimBus::Close() {
    if (getpid() != shared_->pid) {
        // A fork's child: the pump is the parent's, and the mutex may have
        // been held by a thread the child lacks. Its connections are closed
        // by the engine already; the state is left as it is.
        (void)shared_->pump.release();
        return;
    }
    std::unique_ptr<std::thread> pump;
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        if (shared_->closed) {
            return;
        }
        shared_->closed = true;
        shared_->stopping = true;
        pump = std::move(shared_->pump);
        for (Port* port : shared_->ports) {
            port->connection->ReportFailure(ENODEV);
        }
        shared_->wake.notify_all();
    }
    if (pump == nullptr) {
        return;
    }
    pump->join();
}

}  // namespace vsim
