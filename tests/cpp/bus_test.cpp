// Vartel on a real can0: results, log lines, collection window, timestamps.
// Skips without SocketCAN unless VAVAZUVE_REQUIRE_CAN=1.
#include <gtest/gtest.h>
#include <linux/can.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <pthread.h>
#include <signal.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bus/vartel.h"

namespace {

using Clock = std::chrono::steady_clock;

// Rounds down to whole milliseconds, so a check for at least 100 passes only when 100 full
// milliseconds went by.
int64_t Ms(Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// A window that a call which should end early (on its count, on a signal)
// never reaches however busy the machine is, and that a call which does not
// always runs out: the verdict is "ended before the window", not a guess at
// the machine's speed.
constexpr uint32_t kLongWindowMs = 30000;

// How much later than its bound a timed wait may end on a busy machine (a
// guest on a loaded host). Generous: it still catches a bound in the wrong
// unit; lateness past 500 ms is printed.
constexpr int64_t kLateMs = 20000;

void ExpectEndedAfter(int64_t elapsed_ms, int64_t bound_ms, const char* what) {
    EXPECT_GE(elapsed_ms, bound_ms) << what;
    EXPECT_LT(elapsed_ms, bound_ms + kLateMs) << what;
    if (elapsed_ms - bound_ms > 500) {
        std::printf("note: %s ended %lld ms after its %lld ms bound (busy machine)\n", what,
                    static_cast<long long>(elapsed_ms - bound_ms),
                    static_cast<long long>(bound_ms));
    }
}

// The argument only selects the overload and its value is ignored, so a test names the clock it
// wants by passing an empty clock object.
int64_t NowNs(std::chrono::system_clock) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

int64_t NowNs(std::chrono::steady_clock) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Returns the reason the tests cannot run, or an empty string when they can. The socket is opened
// just as a probe and closed at once; if_nametoindex gives 0 for an interface that does not exist.
std::string CanUnavailable() {
    const int fd = socket(PF_CAN, SOCK_RAW, CAN_RAW);
    if (fd < 0) return std::string("no SocketCAN: ") + std::strerror(errno);
    close(fd);
    if (if_nametoindex("can0") == 0) return "no can0";
    return "";
}

// An independent raw CAN FD socket on can0.
class Peer {
public:
    Peer() {
        fd_ = socket(PF_CAN, SOCK_RAW, CAN_RAW);
        const int on = 1;
        // Without this option a raw CAN socket refuses to write a frame of canfd_frame size, and
        // SendData would fail.
        setsockopt(fd_, SOL_CAN_RAW, CAN_RAW_FD_FRAMES, &on, sizeof on);
        sockaddr_can addr{};
        addr.can_family = AF_CAN;
        addr.can_ifindex = static_cast<int>(if_nametoindex("can0"));
        // EXPECT and not ASSERT, because a constructor cannot contain the return statement that
        // ASSERT expands to.
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    }
    ~Peer() { close(fd_); }

    void Send(uint32_t id, uint8_t first_byte) const { SendData(id, {first_byte}); }

    // Shorter data is sent as 8 bytes, the rest zero because the frame starts zeroed; {0x01, 0x77}
    // goes out as those two bytes and six zeros. The data must not exceed the 64 bytes a CAN FD
    // frame holds.
    void SendData(uint32_t id, const std::vector<uint8_t>& data) const {
        canfd_frame frame{};
        frame.can_id = id;
        frame.len = static_cast<uint8_t>(data.size() < 8 ? 8 : data.size());
        std::memcpy(frame.data, data.data(), data.size());
        ASSERT_EQ(write(fd_, &frame, sizeof frame), static_cast<ssize_t>(sizeof frame));
    }

private:
    int fd_ = -1;
};

// Captures the default logger's lines as "<level> <text>".
class LogCapture {
public:
    // Swaps the process-wide default logger and puts the old one back on destruction. Only lines
    // logged during the object's life are seen, so tests create it after OpenBus when the opening
    // lines should not count. The ring keeps the last 128 lines.
    LogCapture() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(128)) {
        previous_ = spdlog::default_logger();
        auto logger = std::make_shared<spdlog::logger>("capture", sink_);
        logger->set_pattern("%l %v");
        logger->set_level(spdlog::level::trace);
        spdlog::set_default_logger(logger);
    }
    ~LogCapture() { spdlog::set_default_logger(previous_); }

    // Strips the line ending that the formatter adds, so tests can compare plain text.
    std::vector<std::string> Lines() const {
        std::vector<std::string> lines = sink_->last_formatted();
        for (std::string& line : lines) {
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        }
        return lines;
    }

private:
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
    std::shared_ptr<spdlog::logger> previous_;
};

class Bus : public ::testing::Test {
protected:
    // Both FAIL and GTEST_SKIP return from here, and gtest then leaves out the test body but still
    // runs TearDown. Setting the variable to 1 turns a silent skip into a failure on machines that
    // are meant to have the bus.
    void SetUp() override {
        const std::string reason = CanUnavailable();
        if (!reason.empty()) {
            const char* require = std::getenv("VAVAZUVE_REQUIRE_CAN");
            if (require != nullptr && std::string(require) == "1") FAIL() << reason;
            GTEST_SKIP() << reason;
        }
    }

    void OpenBus() { ASSERT_EQ(bus_.Open(), 0); }
    void TearDown() override {
        // The socket may never have been opened, or a test may have closed it already; closing
        // again would log an error.
        if (bus_.socket_fd >= 0) bus_.Close();
    }

    Vartel bus_;
};

TEST_F(Bus, OpenAndCloseLogTheirDescriptor) {
    LogCapture log;
    ASSERT_EQ(bus_.Open(), 0);
    const int fd = bus_.socket_fd;
    ASSERT_GE(fd, 0);
    EXPECT_EQ(bus_.Close(), 0);
    EXPECT_EQ(bus_.socket_fd, -1);
    // A second close returns the negated errno for a bad descriptor, 9, and leaves the descriptor
    // at -1.
    EXPECT_EQ(bus_.Close(), -9);
    EXPECT_EQ(bus_.socket_fd, -1);
    const std::vector<std::string> want = {
        "info Opened CAN socket: " + std::to_string(fd),
        "info Bound CAN socket",
        "info Closed CAN socket: " + std::to_string(fd),
        "error Failed to close CAN socket: 9",
    };
    EXPECT_EQ(log.Lines(), want);
}

TEST_F(Bus, OpenFailsWhenNoSocketCanBeCreated) {
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    LogCapture log;
    bus_.socket_fd = 1234;  // must survive the failed Open
    rlimit none = saved;
    // With a soft limit of zero no new descriptor can be created, so socket() fails with EMFILE,
    // the 24 in the log line. Open itself returns -5, not the errno.
    none.rlim_cur = 0;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
    // The result is kept and checked after the limit is restored, so a failed check cannot leave
    // the process unable to open files.
    const int rc = bus_.Open();
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_EQ(rc, -5);
    EXPECT_EQ(bus_.socket_fd, 1234);
    // 1234 is not a real socket; resetting it keeps TearDown from trying to close it.
    bus_.socket_fd = -1;
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"error Failed to open CAN socket: 24"});
}

TEST_F(Bus, CallsWithoutSocketFailWithEbadf) {
    LogCapture log;
    vartel_msg_t msg;
    // A fixed byte pattern makes any write to the record visible.
    std::memset(&msg, 0xAB, sizeof msg);
    EXPECT_EQ(bus_.SendMessage(msg, 1), -9);
    EXPECT_EQ(bus_.ReceiveMessage(msg), -9);
    EXPECT_EQ(msg.uuid, 0xAB);  // untouched on failure
    // An error ends the collection at once: the 50 ms window would otherwise fill with retries and
    // more log lines.
    EXPECT_TRUE(bus_.ReceiveMessages(10, 50).empty());
    const std::vector<std::string> want = {
        "error Failed to send CAN message: 9", "error Failed to receive CAN message: 9",
        "error Failed to receive CAN message: 9",  // one attempt only
    };
    EXPECT_EQ(log.Lines(), want);
}

TEST_F(Bus, IdleReceiveTimesOutSilentlyAfterAboutOneMs) {
    OpenBus();
    LogCapture log;
    vartel_msg_t msg;
    std::memset(&msg, 0x5C, sizeof msg);
    // The timeout is the socket's: read it back rather than time it (a busy
    // host may add any delay). The kernel keeps it in ticks: 1 ms reads back
    // as one tick, 1 ms (HZ=1000) to 10 ms (HZ=100, User-mode Linux).
    timeval timeout{};
    socklen_t size = sizeof timeout;
    ASSERT_EQ(getsockopt(bus_.socket_fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, &size), 0);
    EXPECT_EQ(timeout.tv_sec, 0);
    EXPECT_GE(timeout.tv_usec, 1000);
    EXPECT_LE(timeout.tv_usec, 10000);
    const auto start = Clock::now();
    EXPECT_EQ(bus_.ReceiveMessage(msg), -11);
    const auto elapsed = Clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::microseconds(900));
    EXPECT_LT(Ms(elapsed), kLateMs);  // it returns at all: the read is not blocking
    EXPECT_EQ(msg.type, 0x5C);
    EXPECT_TRUE(log.Lines().empty());
}

TEST_F(Bus, ZeroWindowMakesExactlyOneAttempt) {
    OpenBus();
    Peer peer;
    for (uint32_t max_count : {0u, 1u, 5u}) {
        EXPECT_TRUE(bus_.ReceiveMessages(max_count, 0).empty()) << max_count;
    }
    // Two frames are waiting, yet each call below takes one, even with a count limit of 5: a zero
    // window allows no second read.
    peer.Send(0x021, 1);
    peer.Send(0x021, 2);
    const auto first = bus_.ReceiveMessages(0, 0);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].payload[0], 1);
    const auto second = bus_.ReceiveMessages(5, 0);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].payload[0], 2);
}

TEST_F(Bus, WindowCollectsInArrivalOrderUntilDeadline) {
    OpenBus();
    Peer peer;
    for (uint8_t i = 0; i < 3; ++i) peer.Send(0x023, i);
    const auto start = Clock::now();
    const auto got = bus_.ReceiveMessages(5, 100);
    const int64_t elapsed_ms = Ms(Clock::now() - start);
    ASSERT_EQ(got.size(), 3u);
    for (uint8_t i = 0; i < 3; ++i) EXPECT_EQ(got[i].payload[0], i);
    ExpectEndedAfter(elapsed_ms, 100, "a 100 ms window");
}

TEST_F(Bus, CountLimitEndsTheWindowEarly) {
    OpenBus();
    Peer peer;
    for (uint8_t i = 0; i < 10; ++i) peer.Send(0x023, i);
    const auto start = Clock::now();
    const auto got = bus_.ReceiveMessages(5, kLongWindowMs);
    EXPECT_LT(Ms(Clock::now() - start), kLongWindowMs);
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[4].payload[0], 4);
    // The other five are still queued; no count limit takes them all.
    EXPECT_EQ(bus_.ReceiveMessages(0, 20).size(), 5u);
}

TEST_F(Bus, ReusedRecordKeepsBytesEarlierFramesLeft) {
    OpenBus();
    Peer peer;
    // A 28-byte CFG_RESPONSE, then a 1-byte ESTOP in the same collection:
    // the second record still shows bytes 1-27 of the first.
    std::vector<uint8_t> cfg(29);
    for (std::size_t i = 0; i < cfg.size(); ++i) cfg[i] = static_cast<uint8_t>(0x40 + i);
    peer.SendData((CFG_RESPONSE << 5) | 1, cfg);
    peer.SendData((ESTOP << 5) | 1, {0x01, 0x77});
    const auto got = bus_.ReceiveMessages(2, 500);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].type, CFG_RESPONSE);
    EXPECT_EQ(got[0].uuid, 0x40 + 28);
    EXPECT_EQ(got[1].type, ESTOP);
    EXPECT_EQ(got[1].payload[0], 0x01);
    for (std::size_t i = 1; i < 28; ++i) EXPECT_EQ(got[1].payload[i], 0x40 + i) << i;
    EXPECT_EQ(got[1].uuid, 0x77);
}

// The clock readings taken before sending and after receiving bracket both stamps. Just the steady
// index is also checked for order between frames, as the system clock may be set back.
TEST_F(Bus, TimestampsComeFromSystemAndSteadyClocks) {
    OpenBus();
    Peer peer;
    const int64_t sys_before = NowNs(std::chrono::system_clock{});
    const int64_t steady_before = NowNs(std::chrono::steady_clock{});
    for (uint8_t i = 0; i < 4; ++i) peer.Send(0x021, i);
    const auto got = bus_.ReceiveMessages(4, 1000);
    const int64_t steady_after = NowNs(std::chrono::steady_clock{});
    const int64_t sys_after = NowNs(std::chrono::system_clock{});
    ASSERT_EQ(got.size(), 4u);
    int64_t last_index = 0;
    for (const vartel_msg_t& msg : got) {
        const int64_t ts = msg.timestamp_ns;
        const int64_t index = msg.index;
        EXPECT_GE(ts, sys_before);
        EXPECT_LE(ts, sys_after);
        EXPECT_GE(index, steady_before);
        EXPECT_LE(index, steady_after);
        EXPECT_GE(index, last_index);
        last_index = index;
    }
}

// Does nothing, but must be installed: the default action of SIGALRM ends the process.
void OnAlarm(int) {}

TEST_F(Bus, SignalEndsCollectionWithWhatArrivedAndNoLogLine) {
    OpenBus();
    Peer peer;
    peer.Send(0x021, 7);
    struct sigaction action = {};
    action.sa_handler = OnAlarm;  // no SA_RESTART: the read returns EINTR
    struct sigaction saved = {};
    ASSERT_EQ(sigaction(SIGALRM, &action, &saved), 0);
    LogCapture log;
    // The signal comes from a thread that spins rather than from a timer:
    // timer signals land on kernel ticks, and on a 100 Hz kernel (User-mode
    // Linux) so do the ends of the 1 ms read timeouts, so a timer signal
    // finds no read to interrupt there. Repeated: one that lands between two
    // reads interrupts nothing.
    std::atomic<bool> done{false};
    const pthread_t reader = pthread_self();
    const auto start = Clock::now();
    std::thread sender([&] {
        auto next = start + std::chrono::milliseconds(100);
        while (!done) {
            if (Clock::now() >= next) {
                pthread_kill(reader, SIGALRM);
                next += std::chrono::milliseconds(50);
            }
            std::this_thread::yield();
        }
    });
    const auto got = bus_.ReceiveMessages(0, kLongWindowMs);
    const int64_t elapsed_ms = Ms(Clock::now() - start);
    done = true;
    sender.join();
    sigaction(SIGALRM, &saved, nullptr);
    EXPECT_LT(elapsed_ms, kLongWindowMs);
    EXPECT_GE(elapsed_ms, 90);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].payload[0], 7);
    EXPECT_TRUE(log.Lines().empty());
}

}  // namespace
