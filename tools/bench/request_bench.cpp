// request_bench: the C/C++ half of the request benchmark
// (tools/bench/request_bench.py runs it and adds the Python half).
//
// Times request round trips on can0 against a node that answers at once
// (tools/bench/ack_responder.c, nodes 1-16): a GPIO_WRITE goes out, and the
// request ends when the node's ACKNOWLEDGE with the same tag is back.
//   c.client      a raw CAN FD socket per thread, without our libraries:
//                 write() the request, read() until the answer (the socket's
//                 kernel filter passes only ACKNOWLEDGE from its node): the
//                 floor
//   cxx.Request   vartel::Connection::Request, one connection shared by
//                 every thread, as vartel.Host shares it
//   cxx.Handover  the same with requests_read off: the reader thread reads
//                 every answer and hands it to the requesting thread
// Thread k (0-based) sends to node k + 1.
//
// Each round opens what the case needs, sends kWarmupRequests untimed
// requests per thread, then times `requests` requests split over the
// threads (the time from releasing the threads to the last one done), and
// closes: between its rounds a case leaves nothing on can0 that takes a
// copy of another case's frames.
//
// Output, machine-readable:
//   param <name> <value>
//   check <case> ok|mismatch        a first request, answered as it must be
//   result <case> <threads> <elapsed_ns> <requests> <errors> [<ns> ...]
// where the per-request times follow for one thread only, and errors counts
// requests without their answer within kTimeoutNs (or a refused one).
//
// With --serve it prints "ready" after the checks and runs one round per
// request line "<case> <threads> <requests>" on stdin until end of input,
// so that request_bench.py can make its cases and these take turns. Alone it
// runs --rounds rounds of every case at 1, 4 and 16 threads.
#include <linux/can.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <spdlog/spdlog.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/connection.h"
#include "protocol/can_id.h"
#include "protocol/vartel_commands.h"
#include "protocol/vartel_msg.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMaxThreads = 16;  // the responder answers nodes 1-16
constexpr int kWarmupRequests = 5;
constexpr int64_t kTimeoutNs = 1000000000;
constexpr uint8_t kGpioInstance = 0;
constexpr uint16_t kGpioPin = 1;

int64_t NsSince(Clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
}

// ---------------------------------------------------------------------------
// c.client: nothing of ours but the frame layout, written out by hand.

constexpr canid_t kGpioWriteType = 11;
constexpr canid_t kAcknowledgeType = 48;
constexpr uint8_t kTagOffset = 4;  // both payloads are 4 bytes; the tag follows

struct RawClient {
    int fd = -1;
    canfd_frame request{};
    canid_t answer_id = 0;
    uint8_t tag = 0;
};

// A socket on can0 that receives only ACKNOWLEDGE frames of `node`, and the
// request frame to it; false on failure.
bool OpenRawClient(uint8_t node, RawClient& client) {
    const int fd = socket(PF_CAN, SOCK_RAW, CAN_RAW);
    if (fd < 0) {
        std::perror("request_bench: socket(PF_CAN)");
        return false;
    }
    const int on = 1;
    (void)setsockopt(fd, SOL_CAN_RAW, CAN_RAW_FD_FRAMES, &on, sizeof on);
    client.answer_id = kAcknowledgeType << 5 | node;
    can_filter filter{};
    filter.can_id = client.answer_id;
    filter.can_mask = CAN_EFF_FLAG | CAN_RTR_FLAG | CAN_SFF_MASK;
    (void)setsockopt(fd, SOL_CAN_RAW, CAN_RAW_FILTER, &filter, sizeof filter);
    timeval timeout{};
    timeout.tv_sec = kTimeoutNs / 1000000000;
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "can0", sizeof ifr.ifr_name - 1);
    sockaddr_can addr{};
    addr.can_family = AF_CAN;
    if (ioctl(fd, SIOCGIFINDEX, &ifr) < 0) {
        std::perror("request_bench: can0");
        close(fd);
        return false;
    }
    addr.can_ifindex = ifr.ifr_ifindex;
    if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) < 0) {
        std::perror("request_bench: bind can0");
        close(fd);
        return false;
    }
    client.fd = fd;
    // GPIO_WRITE: instance, gpio_idx (u16, little endian), state bit, tag.
    client.request = canfd_frame{};
    client.request.can_id = kGpioWriteType << 5 | node;
    client.request.len = kTagOffset + 1;
    client.request.data[0] = kGpioInstance;
    client.request.data[1] = kGpioPin & 0xFF;
    client.request.data[2] = kGpioPin >> 8;
    client.request.data[3] = 1;
    return true;
}

// One request; true when its answer came and says accepted.
bool RawRequest(RawClient& c) {
    c.tag = static_cast<uint8_t>(c.tag % 255 + 1);
    c.request.data[kTagOffset] = c.tag;
    if (write(c.fd, &c.request, sizeof c.request) != static_cast<ssize_t>(sizeof c.request)) {
        return false;
    }
    canfd_frame answer;
    // Skips the late answer to a request that timed out before.
    while (read(c.fd, &answer, sizeof answer) == static_cast<ssize_t>(sizeof answer)) {
        if (answer.can_id == c.answer_id && answer.len > kTagOffset &&
            answer.data[kTagOffset] == c.tag) {
            int32_t error = 0;
            std::memcpy(&error, answer.data, sizeof error);
            return error == 0;
        }
    }
    return false;
}

// ---------------------------------------------------------------------------
// cxx.Request

vartel::ReplySpec AckReply() {
    vartel::ReplySpec reply;
    reply.filter.type_mask = 1ULL << ACKNOWLEDGE;
    reply.filter.tag_type_mask = 1ULL << ACKNOWLEDGE;
    reply.assign_tag = true;
    return reply;
}

bool ConnectionRequest(vartel::Connection& connection, uint8_t node) {
    static const vartel::ReplySpec reply = AckReply();
    const vartel_msg_t msg = BuildGPIOWrite(kGpioInstance, kGpioPin, true, 0);
    ReceivedFrame answer;
    if (connection.Request(msg, node, reply, kTimeoutNs, 0, answer, {}) != vartel::kOk) {
        return false;
    }
    vartel_msg_t decoded{};
    DecodeReceived(answer, decoded);
    return decoded.type == ACKNOWLEDGE && decoded.dst_id == node && decoded.ack.error == 0;
}

// ---------------------------------------------------------------------------
// Rounds.

struct Round {
    int64_t elapsed_ns = 0;
    long errors = 0;
    std::vector<int64_t> each_ns;  // one thread only
};

// Releases the threads together once each has warmed up.
class StartGate {
public:
    explicit StartGate(int threads) : waiting_(threads) {}
    void ArriveAndWait() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (--waiting_ == 0) {
            all_ready_.notify_all();
        }
        open_cv_.wait(lock, [this] { return open_; });
    }
    void WaitAllReady() {
        std::unique_lock<std::mutex> lock(mutex_);
        all_ready_.wait(lock, [this] { return waiting_ == 0; });
    }
    void Open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        open_cv_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable all_ready_;
    std::condition_variable open_cv_;
    int waiting_;
    bool open_ = false;
};

// Runs `requests` requests split over `threads` threads; `one(k)` does one
// request of thread k. With one thread the calling thread runs them and
// times each.
template <typename OneRequest>
Round TimeRequests(int threads, long requests, OneRequest one) {
    Round round;
    if (threads == 1) {
        for (int i = 0; i < kWarmupRequests; ++i) {
            (void)one(0);
        }
        round.each_ns.reserve(static_cast<std::size_t>(requests));
        const auto t0 = Clock::now();
        for (long i = 0; i < requests; ++i) {
            const auto ti = Clock::now();
            round.errors += one(0) ? 0 : 1;
            round.each_ns.push_back(NsSince(ti));
        }
        round.elapsed_ns = NsSince(t0);
        return round;
    }
    StartGate gate(threads);
    std::vector<long> errors(static_cast<std::size_t>(threads), 0);
    std::vector<std::thread> workers;
    for (int k = 0; k < threads; ++k) {
        const long share = requests / threads + (k < requests % threads ? 1 : 0);
        workers.emplace_back([&, k, share] {
            for (int i = 0; i < kWarmupRequests; ++i) {
                (void)one(k);
            }
            gate.ArriveAndWait();
            for (long i = 0; i < share; ++i) {
                errors[static_cast<std::size_t>(k)] += one(k) ? 0 : 1;
            }
        });
    }
    gate.WaitAllReady();
    const auto t0 = Clock::now();
    gate.Open();
    for (std::thread& w : workers) {
        w.join();
    }
    round.elapsed_ns = NsSince(t0);
    for (long e : errors) {
        round.errors += e;
    }
    return round;
}

uint8_t NodeOf(int thread) { return static_cast<uint8_t>(thread + 1); }

Round RunRawClients(int threads, long requests) {
    std::vector<RawClient> clients(static_cast<std::size_t>(threads));
    for (int k = 0; k < threads; ++k) {
        if (!OpenRawClient(NodeOf(k), clients[static_cast<std::size_t>(k)])) {
            std::exit(1);
        }
    }
    Round round = TimeRequests(
        threads, requests, [&](int k) { return RawRequest(clients[static_cast<std::size_t>(k)]); });
    for (RawClient& c : clients) {
        close(c.fd);
    }
    return round;
}

Round RunConnectionWith(int threads, long requests, bool requests_read) {
    vartel::Connection connection;
    vartel::ConnectionOptions options;
    options.requests_read = requests_read;
    const int rc = connection.Open(options);
    if (rc != 0) {
        std::fprintf(stderr, "request_bench: Connection::Open: %s\n", std::strerror(-rc));
        std::exit(1);
    }
    Round round = TimeRequests(threads, requests,
                               [&](int k) { return ConnectionRequest(connection, NodeOf(k)); });
    connection.Close();
    return round;
}

Round RunConnection(int threads, long requests) {
    return RunConnectionWith(threads, requests, true);
}

Round RunHandover(int threads, long requests) {
    return RunConnectionWith(threads, requests, false);
}

struct Case {
    const char* name;
    Round (*run)(int threads, long requests);
};

constexpr Case kCases[] = {
    {"c.client", RunRawClients},
    {"cxx.Request", RunConnection},
    {"cxx.Handover", RunHandover},
};

void PrintRound(const char* name, int threads, long requests, const Round& round) {
    std::printf("result %s %d %lld %ld %ld", name, threads,
                static_cast<long long>(round.elapsed_ns), requests, round.errors);
    for (int64_t ns : round.each_ns) {
        std::printf(" %lld", static_cast<long long>(ns));
    }
    std::printf("\n");
    std::fflush(stdout);
}

// The hand-written request must be the frame our encoder makes, and both
// cases must get their answer.
bool Check() {
    RawClient client;
    if (!OpenRawClient(1, client)) {
        return false;
    }
    uint8_t encoded[kCanFdFrameBytes];
    EncodeFrame(BuildGPIOWrite(kGpioInstance, kGpioPin, true, 1), 1, encoded);
    canfd_frame expected;
    std::memcpy(&expected, encoded, sizeof expected);
    const bool raw_ok = RawRequest(client) && client.request.can_id == expected.can_id &&
                        client.request.len == expected.len &&
                        std::memcmp(client.request.data, expected.data, expected.len) == 0;
    close(client.fd);
    std::printf("check c.client %s\n", raw_ok ? "ok" : "mismatch");
    const bool cxx_ok = RunConnection(1, 1).errors == 0;
    std::printf("check cxx.Request %s\n", cxx_ok ? "ok" : "mismatch");
    std::fflush(stdout);
    return raw_ok && cxx_ok;
}

[[noreturn]] void Usage(const char* prog) {
    std::fprintf(stderr, "usage: %s [--serve] [--rounds N] [--requests N]\n", prog);
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    bool serve = false;
    long rounds = 5;
    long requests = 200;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--serve") {
            serve = true;
        } else if ((arg == "--rounds" || arg == "--requests") && i + 1 < argc) {
            const long value = std::strtol(argv[++i], nullptr, 10);
            if (value <= 0) {
                Usage(argv[0]);
            }
            (arg == "--rounds" ? rounds : requests) = value;
        } else {
            Usage(argv[0]);
        }
    }
    spdlog::set_level(spdlog::level::warn);
    std::printf("param max_threads %d\n", kMaxThreads);
    std::printf("param timeout_ns %lld\n", static_cast<long long>(kTimeoutNs));
    if (!Check()) {
        std::fprintf(stderr, "request_bench: no answer as expected (is ack_responder running?)\n");
        return 1;
    }
    if (serve) {
        std::printf("ready\n");
        std::fflush(stdout);
        char name[64];
        int threads = 0;
        long n = 0;
        while (std::scanf("%63s %d %ld", name, &threads, &n) == 3) {
            const Case* found = nullptr;
            for (const Case& c : kCases) {
                if (std::strcmp(name, c.name) == 0) {
                    found = &c;
                }
            }
            if (found == nullptr || threads < 1 || threads > kMaxThreads || n < threads) {
                std::printf("error %s %d %ld\n", name, threads, n);
                std::fflush(stdout);
                continue;
            }
            PrintRound(found->name, threads, n, found->run(threads, n));
        }
        return 0;
    }
    for (long r = 0; r < rounds; ++r) {
        for (int threads : {1, 4, 16}) {
            for (const Case& c : kCases) {
                PrintRound(c.name, threads, requests, c.run(threads, requests));
            }
        }
    }
    return 0;
}
