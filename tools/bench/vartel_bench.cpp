// vartel_bench: the C/C++ half of the bus benchmark.
//
// Measures, on can0, the cost per frame of
//   send  c.write                 bare write(fd, &canfd_frame, 72) loop (the floor)
//         cxx.SendMessage         Vartel::SendMessage of a prebuilt STEPPER_MOVE
//         cxx.StepperMove         Vartel::StepperMove (builds the message each call)
//   recv  c.read                  bare read(fd, &canfd_frame, 72) loop (the floor)
//         cxx.ReceiveMessages     Vartel::ReceiveMessages(K, 1000)
//         cxx.ReadPerFrame        the loop ReceiveMessages had before the batched
//                                 reader: one read() per frame, read-time stamps
// In --serve mode it is also the peer that loads the bus for bench.py's flood
// and timestamp cases:
//   flood peer <n>                writes n frames as fast as write() goes
//   paced <interval_us> <n>       writes n frames, one per interval
// each answered with a result line (ns per frame written, write errors), and
// runs the floor of that flood itself:
//   floodread c.read <n>          a thread floods n frames while a bare read()
//                                 loop (8 MiB receive buffer, as vartel.Host
//                                 has) takes them: ns per frame from the
//                                 start to the last frame read, frames lost
// and prints machine-readable lines for tools/bench/bench.py, which adds the
// Python measurements and prints the table:
//
//   param <name> <value>                      run parameters, frames as hex
//   check <path> <case> ok|mismatch           frame sanity check before timing
//   result <path> <case> <ns/frame> <frames> <errors>
//
// Alone it runs every case for --frames frames, in chunks. With --serve it
// runs one chunk per request line "<path> <case> <frames>" on stdin and
// answers with its result line (after "ready"), until end of input: then
// bench.py interleaves these chunks with its own, and both processes sleep
// while the other one measures.
//
// `errors` counts failed writes (send) or frames that never reached the
// receiver (recv); a run with errors compares unequal work.
//
// Receive runs in rounds: a socket's receive queue holds only a few hundred
// frames, so a peer socket writes K frames, waits until its own copies have
// come back (by then the receiver's copies are queued too), and only the
// receiver's draining of those K frames is timed.
//
// Absolute numbers mean little (the test VM emulates its CPU); compare the
// cases of one run.
#include <linux/can.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <spdlog/spdlog.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bus/frame_reader.h"
#include "bus/vartel.h"
#include "protocol/vartel_commands.h"
#include "protocol/vartel_msg.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint8_t kNode = 3;
constexpr uint32_t kCollectMs = 1000;  // ReceiveMessages window: never the limit
constexpr int kCapacityProbeFrames = 1000;
constexpr int kIdleReadsBeforeGiveUp = 100;  // x 1 ms receive timeout

constexpr long kWarmupFrames = 200;

struct Options {
    long frames = 20000;
    long chunk = 1000;
    long batch = 200;
    bool serve = false;
};

[[noreturn]] void Usage(const char* prog) {
    std::fprintf(stderr, "usage: %s [--frames N] [--chunk C] [--batch K] [--serve]\n", prog);
    std::exit(2);
}

Options ParseArgs(int argc, char** argv) {
    Options opt;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--serve") {
            opt.serve = true;
            continue;
        }
        if (i + 1 >= argc) {
            Usage(argv[0]);
        }
        const long value = std::strtol(argv[++i], nullptr, 10);
        if (value <= 0) {
            Usage(argv[0]);
        }
        if (arg == "--frames") {
            opt.frames = value;
        } else if (arg == "--batch") {
            opt.batch = value;
        } else if (arg == "--chunk") {
            opt.chunk = value;
        } else {
            Usage(argv[0]);
        }
    }
    return opt;
}

// A raw CAN FD socket on can0 set up as Vartel sets up its own (FD frames,
// 1 ms receive timeout); `own_copies` also delivers the socket's own frames
// back to it. Exits on failure: without can0 there is nothing to measure.
int OpenRaw(bool own_copies) {
    const int fd = socket(PF_CAN, SOCK_RAW, CAN_RAW);
    if (fd < 0) {
        std::perror("vartel_bench: socket(PF_CAN)");
        std::exit(1);
    }
    const int on = 1;
    (void)setsockopt(fd, SOL_CAN_RAW, CAN_RAW_FD_FRAMES, &on, sizeof on);
    if (own_copies) {
        (void)setsockopt(fd, SOL_CAN_RAW, CAN_RAW_RECV_OWN_MSGS, &on, sizeof on);
    }
    timeval timeout{};
    timeout.tv_usec = Vartel::kReceiveTimeoutUs;
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

    ifreq ifr{};
    std::strncpy(ifr.ifr_name, Vartel::kInterface, sizeof ifr.ifr_name - 1);
    sockaddr_can addr{};
    addr.can_family = AF_CAN;
    if (ioctl(fd, SIOCGIFINDEX, &ifr) < 0) {
        std::perror("vartel_bench: can0");
        std::exit(1);
    }
    addr.can_ifindex = ifr.ifr_ifindex;
    if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) < 0) {
        std::perror("vartel_bench: bind can0");
        std::exit(1);
    }
    return fd;
}

Vartel OpenBus() {
    Vartel bus;
    if (bus.Open() != Vartel::kOk) {
        std::fprintf(stderr, "vartel_bench: Vartel::Open failed\n");
        std::exit(1);
    }
    return bus;
}

// Reads one frame into `frame`; false on timeout or error.
bool ReadFrame(int fd, canfd_frame& frame) { return read(fd, &frame, sizeof frame) > 0; }

// Reads frames until `count` have arrived or the socket stayed idle for
// kIdleReadsBeforeGiveUp timeouts in a row; returns how many arrived.
long ReadUpTo(int fd, long count) {
    canfd_frame frame;
    long got = 0;
    int idle = 0;
    while (got < count && idle < kIdleReadsBeforeGiveUp) {
        if (ReadFrame(fd, frame)) {
            ++got;
            idle = 0;
        } else {
            ++idle;
        }
    }
    return got;
}

// Empties the receive queue without waiting; returns how many frames it held.
long DrainNow(int fd) {
    canfd_frame frame;
    long n = 0;
    while (recv(fd, &frame, sizeof frame, MSG_DONTWAIT) > 0) {
        ++n;
    }
    return n;
}

canfd_frame ToFrame(const vartel_msg_t& msg, uint8_t node) {
    uint8_t bytes[kCanFdFrameBytes];
    EncodeFrame(msg, node, bytes);
    canfd_frame frame;
    std::memcpy(&frame, bytes, sizeof frame);
    return frame;
}

void PrintHex(const char* name, const canfd_frame& frame) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(&frame);
    std::printf("param %s ", name);
    for (std::size_t i = 0; i < sizeof frame; ++i) {
        std::printf("%02x", bytes[i]);
    }
    std::printf("\n");
}

// Same identifier, length and data bytes (the kernel sets flag bits on the
// way in, so the flags byte is not compared).
bool SameFrame(const canfd_frame& a, const canfd_frame& b) {
    return a.can_id == b.can_id && a.len == b.len && std::memcmp(a.data, b.data, a.len) == 0;
}

double NsPerFrame(Clock::duration elapsed, long frames) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
    return static_cast<double>(ns) / static_cast<double>(frames);
}

// One timed chunk: the time spent in the measured calls and how many
// frames failed.
struct Chunk {
    Clock::duration elapsed{};
    long errors = 0;
};

void PrintResult(const char* path, const char* name, const Chunk& chunk, long frames) {
    std::printf("result %s %s %.1f %ld %ld\n", path, name, NsPerFrame(chunk.elapsed, frames),
                frames, chunk.errors);
}

// ---------------------------------------------------------------------------
// Send.

struct SendCase {
    const char* name;
    bool uses_bus;  // sends through a Vartel, else through a raw socket
    // Sends one frame; true on success.
    bool (*send_one)(int fd, const Vartel& bus, const canfd_frame& frame, const vartel_msg_t& msg);
};

bool SendWrite(int fd, const Vartel&, const canfd_frame& frame, const vartel_msg_t&) {
    return write(fd, &frame, sizeof frame) == static_cast<ssize_t>(sizeof frame);
}

bool SendVartelMessage(int, const Vartel& bus, const canfd_frame&, const vartel_msg_t& msg) {
    return bus.SendMessage(msg, kNode) == Vartel::kOk;
}

bool SendVartelStepperMove(int, const Vartel& bus, const canfd_frame&, const vartel_msg_t&) {
    return bus.StepperMove(kNode, 1, 10.0f, 5.0f, 2.0f, ABSOLUTE, false, 7) == Vartel::kOk;
}

constexpr SendCase kSendCases[] = {
    {"c.write", false, SendWrite},
    {"cxx.SendMessage", true, SendVartelMessage},
    {"cxx.StepperMove", true, SendVartelStepperMove},
};

// Every send case must put the same frame on the bus, or the comparison is
// of different work. Returns false on any mismatch.
bool CheckSendCases(const canfd_frame& expected, const vartel_msg_t& msg) {
    const int monitor = OpenRaw(false);
    const int fd = OpenRaw(false);
    Vartel bus = OpenBus();
    bool all_ok = true;
    for (const SendCase& c : kSendCases) {
        canfd_frame seen{};
        const bool ok = c.send_one(fd, bus, expected, msg) && ReadFrame(monitor, seen) &&
                        SameFrame(seen, expected);
        std::printf("check send %s %s\n", c.name, ok ? "ok" : "mismatch");
        all_ok = all_ok && ok;
    }
    close(fd);
    bus.Close();
    close(monitor);
    return all_ok;
}

Chunk RunSend(const SendCase& c, long frames, const canfd_frame& frame, const vartel_msg_t& msg) {
    // Only the sending socket is open, and it does not receive its own
    // frames: no socket on can0 takes a copy.
    int fd = -1;
    Vartel bus;
    if (c.uses_bus) {
        bus = OpenBus();
    } else {
        fd = OpenRaw(false);
    }
    Chunk chunk;
    const auto t0 = Clock::now();
    for (long i = 0; i < frames; ++i) {
        if (!c.send_one(fd, bus, frame, msg)) {
            ++chunk.errors;
        }
    }
    chunk.elapsed = Clock::now() - t0;
    if (c.uses_bus) {
        bus.Close();
    } else {
        close(fd);
    }
    return chunk;
}

// ---------------------------------------------------------------------------
// Receive.

// The peer writes `count` frames and waits for its own copies.
void PeerBurst(int peer, const canfd_frame& frame, long count) {
    for (long i = 0; i < count; ++i) {
        (void)write(peer, &frame, sizeof frame);
    }
    (void)ReadUpTo(peer, count);
}

struct Receiver {
    int fd = -1;
    Vartel bus;
};

struct RecvCase {
    const char* name;
    bool uses_bus;
    // Drains `count` frames that are already queued; returns how many it got.
    long (*drain)(Receiver& rx, long count);
};

long DrainRead(Receiver& rx, long count) {
    canfd_frame frame;
    long got = 0;
    for (long i = 0; i < count; ++i) {
        if (read(rx.fd, &frame, sizeof frame) > 0) {
            ++got;
        }
    }
    return got;
}

long DrainVartel(Receiver& rx, long count) {
    return static_cast<long>(
        rx.bus.ReceiveMessages(static_cast<uint32_t>(count), kCollectMs).size());
}

// The receive loop of Vartel::ReceiveMessages before the batched reader,
// kept so that one run shows both: a read() per frame, each frame stamped
// with the clocks after its read, the window checked after every frame.
int ReadPerFrameOne(int fd, vartel_msg_t& msg) {
    uint8_t frame[kCanFdFrameBytes] = {};
    const ssize_t n = read(fd, frame, sizeof frame);
    if (n > 0) {
        msg.timestamp_ns = SystemClockNs();
        msg.index = SteadyClockNs();
        DecodeFrame(frame, msg);
        return Vartel::kOk;
    }
    return n == 0 ? Vartel::kTimeout : -errno;
}

std::vector<vartel_msg_t> ReadPerFrameMessages(int fd, uint32_t max_count, uint32_t collect_ms) {
    std::vector<vartel_msg_t> messages;
    vartel_msg_t work;
    std::memset(&work, 0, sizeof work);
    const int64_t deadline_ns = SteadyClockNs() + static_cast<int64_t>(collect_ms) * 1000000;
    messages.reserve(std::min(max_count, uint32_t{64}));
    for (;;) {
        const int rc = ReadPerFrameOne(fd, work);
        if (rc == Vartel::kOk) {
            messages.push_back(work);
            if (max_count != 0 && messages.size() >= max_count) {
                break;
            }
        } else if (rc != Vartel::kTimeout) {
            break;
        }
        if (SteadyClockNs() > deadline_ns) {
            break;
        }
    }
    return messages;
}

long DrainReadPerFrame(Receiver& rx, long count) {
    return static_cast<long>(
        ReadPerFrameMessages(rx.fd, static_cast<uint32_t>(count), kCollectMs).size());
}

constexpr RecvCase kRecvCases[] = {
    {"c.read", false, DrainRead},
    {"cxx.ReceiveMessages", true, DrainVartel},
    {"cxx.ReadPerFrame", false, DrainReadPerFrame},
};

// How many frames a fresh socket's receive queue holds when nobody reads.
long ProbeCapacity(const canfd_frame& frame) {
    const int rx = OpenRaw(false);
    const int peer = OpenRaw(false);
    for (int i = 0; i < kCapacityProbeFrames; ++i) {
        (void)write(peer, &frame, sizeof frame);
    }
    // Reading stops at the first 1 ms gap: the queue is full long before.
    canfd_frame seen;
    long held = 0;
    while (ReadFrame(rx, seen)) {
        ++held;
    }
    close(peer);
    close(rx);
    return held;
}

bool CheckReceive(const canfd_frame& frame) {
    const int peer = OpenRaw(true);
    Vartel bus = OpenBus();
    PeerBurst(peer, frame, 1);
    const std::vector<vartel_msg_t> msgs = bus.ReceiveMessages(1, kCollectMs);
    const bool ok = msgs.size() == 1 && msgs[0].type == STEPPER_STATUS && msgs[0].dst_id == kNode &&
                    msgs[0].uuid == 7;
    std::printf("check recv cxx.ReceiveMessages %s\n", ok ? "ok" : "mismatch");
    bus.Close();
    close(peer);
    return ok;
}

Chunk RunRecv(const RecvCase& c, long frames, long batch, const canfd_frame& frame) {
    const int peer = OpenRaw(true);
    Receiver rx;
    if (c.uses_bus) {
        rx.bus = OpenBus();
    } else {
        rx.fd = OpenRaw(false);
    }
    const int rx_fd = c.uses_bus ? rx.bus.socket_fd : rx.fd;
    Chunk chunk;
    for (long done = 0; done < frames;) {
        const long k = std::min(batch, frames - done);
        PeerBurst(peer, frame, k);
        const auto t0 = Clock::now();
        const long got = c.drain(rx, k);
        chunk.elapsed += Clock::now() - t0;
        chunk.errors += k - got;
        (void)DrainNow(rx_fd);  // anything left would skew the next round
        done += k;
    }
    if (c.uses_bus) {
        rx.bus.Close();
    } else {
        close(rx.fd);
    }
    close(peer);
    return chunk;
}

// Load for bench.py's flood and timestamp cases: a fresh peer socket writes
// `frames` frames, back to back (interval 0) or one per `interval_us`.
// Paced frames carry their number in data bytes 0-3 (little endian), so
// that two receivers can match the frames they both got.
Chunk RunPeer(long frames, long interval_us, const canfd_frame& frame) {
    const int peer = OpenRaw(false);
    canfd_frame out = frame;
    Chunk chunk;
    const auto t0 = Clock::now();
    for (long i = 0; i < frames; ++i) {
        if (interval_us > 0) {
            const auto due = t0 + std::chrono::microseconds(interval_us * i);
            while (Clock::now() < due) {
            }
            const auto number = static_cast<uint32_t>(i);
            std::memcpy(out.data, &number, sizeof number);
        }
        if (write(peer, &out, sizeof out) != static_cast<ssize_t>(sizeof out)) {
            ++chunk.errors;
        }
    }
    chunk.elapsed = Clock::now() - t0;
    close(peer);
    return chunk;
}

// A bare read() loop under the flood: the receiver is bound before the
// writer starts and reads until every frame came or the bus stayed idle for
// kIdleReadsBeforeGiveUp receive timeouts.
Chunk RunFloodRead(long frames, const canfd_frame& frame) {
    const int rx = OpenRaw(false);
    // The receive buffer vartel.Host asks for by default.
    const int buffer_bytes = 8 << 20;
    (void)setsockopt(rx, SOL_SOCKET, SO_RCVBUFFORCE, &buffer_bytes, sizeof buffer_bytes);
    Chunk chunk;
    const auto t0 = Clock::now();
    std::thread writer([&] { (void)RunPeer(frames, 0, frame); });
    canfd_frame seen;
    long got = 0;
    auto last = t0;
    int idle = 0;
    while (got < frames && idle < kIdleReadsBeforeGiveUp) {
        if (ReadFrame(rx, seen)) {
            ++got;
            idle = 0;
            last = Clock::now();
        } else {
            ++idle;
        }
    }
    writer.join();
    chunk.elapsed = last - t0;
    chunk.errors = frames - got;
    close(rx);
    return chunk;
}

}  // namespace

int main(int argc, char** argv) {
    const Options opt = ParseArgs(argc, argv);
    spdlog::set_level(spdlog::level::warn);  // keep Open/Close chatter off stdout

    const vartel_msg_t move = BuildStepperMove(1, 10.0f, 5.0f, 2.0f, ABSOLUTE, false, 7);
    const canfd_frame tx_frame = ToFrame(move, kNode);

    vartel_msg_t status;
    std::memset(&status, 0, sizeof status);
    status.type = STEPPER_STATUS;
    status.stepper_status.motor_id = 1;
    status.stepper_status.status = 2;
    status.stepper_status.position = 12.5f;
    status.stepper_status.send_position = 12.0f;
    status.uuid = 7;
    const canfd_frame rx_frame = ToFrame(status, kNode);

    // The batch must fit the receive queue with room to spare, or frames are
    // dropped and the drain waits for frames that never come.
    const long capacity = ProbeCapacity(rx_frame);
    const long batch = std::min(opt.batch, std::max(1L, capacity * 3 / 4));

    std::printf("param frames %ld\n", opt.frames);
    std::printf("param chunk %ld\n", opt.chunk);
    std::printf("param batch %ld\n", batch);
    std::printf("param rx_capacity %ld\n", capacity);
    PrintHex("tx_frame", tx_frame);
    PrintHex("rx_frame", rx_frame);

    const bool checks_ok = CheckSendCases(tx_frame, move) && CheckReceive(rx_frame);
    std::fflush(stdout);
    if (!checks_ok) {
        std::fprintf(stderr, "vartel_bench: the cases do not put the same frames on the bus\n");
        return 1;
    }

    // One untimed pass per case first (caches, the emulator's translated
    // code), then the cases take turns chunk by chunk, so that a burst of
    // load on the host hits every case alike rather than one.
    for (const SendCase& c : kSendCases) {
        (void)RunSend(c, kWarmupFrames, tx_frame, move);
    }
    for (const RecvCase& c : kRecvCases) {
        (void)RunRecv(c, kWarmupFrames, batch, rx_frame);
    }
    if (opt.serve) {
        std::printf("ready\n");
        std::fflush(stdout);
        char path[16];
        char name[64];
        long n = 0;
        while (std::scanf("%15s %63s %ld", path, name, &n) == 3) {
            bool found = false;
            if (n > 0 && std::strcmp(path, "flood") == 0) {
                PrintResult("flood", name, RunPeer(n, 0, rx_frame), n);
                found = true;
            } else if (n > 0 && std::strcmp(path, "floodread") == 0) {
                PrintResult("floodread", name, RunFloodRead(n, rx_frame), n);
                found = true;
            } else if (n > 0 && std::strcmp(path, "paced") == 0) {
                PrintResult("paced", name, RunPeer(n, std::strtol(name, nullptr, 10), rx_frame), n);
                found = true;
            }
            for (const SendCase& c : kSendCases) {
                if (n > 0 && std::strcmp(path, "send") == 0 && std::strcmp(name, c.name) == 0) {
                    PrintResult("send", c.name, RunSend(c, n, tx_frame, move), n);
                    found = true;
                }
            }
            for (const RecvCase& c : kRecvCases) {
                if (n > 0 && std::strcmp(path, "recv") == 0 && std::strcmp(name, c.name) == 0) {
                    PrintResult("recv", c.name, RunRecv(c, n, batch, rx_frame), n);
                    found = true;
                }
            }
            if (!found) {
                std::printf("error %s %s %ld\n", path, name, n);
            }
            std::fflush(stdout);
        }
        return 0;
    }
    for (long done = 0; done < opt.frames; done += opt.chunk) {
        const long n = std::min(opt.chunk, opt.frames - done);
        for (const SendCase& c : kSendCases) {
            PrintResult("send", c.name, RunSend(c, n, tx_frame, move), n);
        }
        for (const RecvCase& c : kRecvCases) {
            PrintResult("recv", c.name, RunRecv(c, n, batch, rx_frame), n);
        }
        std::fflush(stdout);
    }
    return 0;
}
