// Load on one Vartel over can0: several threads send and several receive on
// the same object while SIGALRM interrupts every thread at 500 Hz. Every
// frame must arrive exactly once and whole. Skips without CAN unless
// VAVAZUVE_REQUIRE_CAN=1.
//
// Frames are BOOTLOADER_DATA (64 payload bytes, no tag): bytes 0-1 carry a
// sequence number, byte 2 the sender, the rest a pattern of both, so a torn
// or mixed frame shows. The object's own frames do not come back to it, so
// its senders are checked by independent raw sockets with a large receive
// buffer, and its receivers share the frames of an independent sender,
// which paces itself on what they took so that no socket queue overflows.
#include <gtest/gtest.h>
#include <linux/can.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bus/vartel.h"

namespace {

constexpr int kSenders = 2;
constexpr int kReceivers = 3;
constexpr int kPeerReceivers = 2;
constexpr uint16_t kFramesPerSender = 2000;
constexpr uint16_t kPeerFrames = 3000;
constexpr uint8_t kPeerSender = 9;
constexpr int kMaxInFlight = 64;
constexpr auto kDeadline = std::chrono::seconds(120);

void Fill(uint8_t (&payload)[kVartelPayloadBytes], uint16_t seq, uint8_t sender) {
    payload[0] = static_cast<uint8_t>(seq & 0xFF);
    payload[1] = static_cast<uint8_t>(seq >> 8);
    payload[2] = sender;
    for (std::size_t i = 3; i < kVartelPayloadBytes; ++i) {
        payload[i] = static_cast<uint8_t>(seq * 31u + sender * 7u + i);
    }
}

// The (sender, seq) a payload carries, or -1 when it is not whole.
int KeyOf(const uint8_t* payload) {
    const uint16_t seq = static_cast<uint16_t>(payload[0] | (payload[1] << 8));
    uint8_t expected[kVartelPayloadBytes];
    Fill(expected, seq, payload[2]);
    if (std::memcmp(expected, payload, kVartelPayloadBytes) != 0) {
        return -1;
    }
    return payload[2] * 65536 + seq;
}

int RawSocket(bool large_buffer) {
    const int fd = socket(PF_CAN, SOCK_RAW, CAN_RAW);
    if (fd < 0) return -1;
    const int on = 1;
    setsockopt(fd, SOL_CAN_RAW, CAN_RAW_FD_FRAMES, &on, sizeof on);
    if (large_buffer) {
        const int size = 8 << 20;
        if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) < 0) {
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        }
    }
    sockaddr_can addr{};
    addr.can_family = AF_CAN;
    addr.can_ifindex = static_cast<int>(if_nametoindex("can0"));
    if (addr.can_ifindex == 0 ||
        bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void NoOp(int) {}

// SIGALRM every 2 ms for the lifetime of the object, no SA_RESTART.
class AlarmStorm {
public:
    AlarmStorm() {
        struct sigaction action = {};
        action.sa_handler = NoOp;
        sigemptyset(&action.sa_mask);
        sigaction(SIGALRM, &action, &previous_);
        itimerval every{{0, 2000}, {0, 2000}};
        setitimer(ITIMER_REAL, &every, nullptr);
    }
    ~AlarmStorm() {
        itimerval off{};
        setitimer(ITIMER_REAL, &off, nullptr);
        sigaction(SIGALRM, &previous_, nullptr);
    }

private:
    struct sigaction previous_ = {};
};

TEST(Stress, ManySendersAndReceiversOnOneObjectUnderSignals) {
    const int probe = RawSocket(false);
    if (probe < 0) {
        const char* require = std::getenv("VAVAZUVE_REQUIRE_CAN");
        if (require != nullptr && std::string(require) == "1") FAIL() << "no can0";
        GTEST_SKIP() << "no can0";
    }
    close(probe);

    Vartel bus;
    ASSERT_EQ(bus.Open(), 0);
    int peer_rx[kPeerReceivers];
    for (int& fd : peer_rx) {
        fd = RawSocket(true);
        ASSERT_GE(fd, 0);
    }
    const int peer_tx = RawSocket(false);
    ASSERT_GE(peer_tx, 0);
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    auto late = [&] { return std::chrono::steady_clock::now() > deadline; };

    std::atomic<int> bad_results{0};
    std::atomic<int> taken{0};  // peer frames the object's receivers took
    std::mutex lock;
    std::vector<int> object_got;  // keys the object's receivers read
    std::vector<std::vector<int>> peer_got(
        std::size_t{kPeerReceivers});  // keys each raw socket read
    std::atomic<bool> senders_done{false};
    {
        AlarmStorm storm;
        std::vector<std::thread> threads;
        for (int t = 0; t < kSenders; ++t) {
            threads.emplace_back([&, t] {
                vartel_msg_t msg;
                std::memset(&msg, 0, sizeof msg);
                msg.type = BOOTLOADER_DATA;
                for (uint16_t seq = 0; seq < kFramesPerSender && !late(); ++seq) {
                    Fill(msg.bootloader_data.data, seq, static_cast<uint8_t>(t));
                    int rc;
                    while ((rc = bus.SendMessage(msg, 1)) == -EINTR || rc == -ENOBUFS ||
                           rc == -EAGAIN) {
                        if (late()) break;
                        if (rc != -EINTR)
                            std::this_thread::sleep_for(std::chrono::microseconds(200));
                    }
                    if (rc != 0) ++bad_results;
                }
            });
        }
        for (int r = 0; r < kReceivers; ++r) {
            threads.emplace_back([&] {
                vartel_msg_t msg;
                std::memset(&msg, 0, sizeof msg);
                while (taken.load() < kPeerFrames && !late()) {
                    const int rc = bus.ReceiveMessage(msg);
                    if (rc == 0) {
                        std::lock_guard<std::mutex> hold(lock);
                        object_got.push_back(
                            msg.type == BOOTLOADER_DATA ? KeyOf(msg.bootloader_data.data) : -2);
                        ++taken;
                    } else if (rc != -EAGAIN && rc != -EINTR) {
                        ++bad_results;
                    }
                }
            });
        }
        threads.emplace_back([&] {  // the independent sender, paced
            for (uint16_t seq = 0; seq < kPeerFrames && !late();) {
                if (seq - taken.load() >= kMaxInFlight) {
                    std::this_thread::sleep_for(std::chrono::microseconds(100));
                    continue;
                }
                canfd_frame frame{};
                frame.can_id = (BOOTLOADER_DATA << 5) | kPeerSender;
                frame.len = 64;
                Fill(frame.data, seq, kPeerSender);
                const ssize_t n = write(peer_tx, &frame, sizeof frame);
                if (n == static_cast<ssize_t>(sizeof frame)) {
                    ++seq;
                } else if (errno != EINTR && errno != ENOBUFS && errno != EAGAIN) {
                    ++bad_results;
                    return;
                }
            }
        });
        for (std::size_t p = 0; p < std::size_t{kPeerReceivers}; ++p) {
            threads.emplace_back([&, p] {
                canfd_frame frame{};
                while (peer_got[p].size() < std::size_t{kSenders} * kFramesPerSender) {
                    pollfd ready{peer_rx[p], POLLIN, 0};
                    if (poll(&ready, 1, 100) <= 0) {
                        if (senders_done.load() || late()) break;
                        continue;
                    }
                    const ssize_t n = read(peer_rx[p], &frame, sizeof frame);
                    if (n != static_cast<ssize_t>(sizeof frame)) continue;  // EINTR
                    if (frame.can_id == ((BOOTLOADER_DATA << 5) | 1u)) {
                        peer_got[p].push_back(KeyOf(frame.data));
                    }
                }
            });
        }
        for (int t = 0; t < kSenders; ++t) threads[static_cast<std::size_t>(t)].join();
        // Let the raw sockets read what is still queued, then stop them.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        senders_done = true;
        for (std::size_t i = kSenders; i < threads.size(); ++i) threads[i].join();
    }
    EXPECT_EQ(bad_results.load(), 0);
    EXPECT_FALSE(late()) << "the run hit its deadline";

    // The object's receivers together: every peer frame once, whole.
    std::vector<int> peer_seen(kPeerFrames, 0);
    int foreign = 0;
    for (int key : object_got) {
        if (key / 65536 == kPeerSender && key % 65536 < kPeerFrames) {
            ++peer_seen[static_cast<std::size_t>(key % 65536)];
        } else {
            ++foreign;
        }
    }
    EXPECT_EQ(foreign, 0) << "torn or unexpected frames";
    for (uint16_t seq = 0; seq < kPeerFrames; ++seq) {
        ASSERT_EQ(peer_seen[seq], 1) << "peer frame " << seq;
    }
    // Each raw socket: every frame of every sender once, whole, in each
    // sender's order.
    for (std::size_t p = 0; p < std::size_t{kPeerReceivers}; ++p) {
        ASSERT_EQ(peer_got[p].size(), std::size_t{kSenders} * kFramesPerSender) << "socket " << p;
        std::vector<int> next(kSenders, 0);
        for (int key : peer_got[p]) {
            ASSERT_GE(key, 0) << "torn frame on socket " << p;
            const int sender = key / 65536;
            ASSERT_LT(sender, kSenders);
            ASSERT_EQ(key % 65536, next[static_cast<std::size_t>(sender)]++)
                << "lost, duplicated or reordered frame of sender " << sender;
        }
    }
    for (int fd : peer_rx) close(fd);
    close(peer_tx);
    EXPECT_EQ(bus.Close(), 0);
}

}  // namespace
