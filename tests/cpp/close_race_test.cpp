// Close against a call that overlaps it (a breach of the class contract
// whose damage must stay contained): the moment Close logs, its descriptor
// is closed and its number free for the next file the process opens. A
// sender that reads socket_fd from then on must fail with EBADF, not write
// into that file. No CAN needed: the descriptor is a pipe's write end.
#include <gtest/gtest.h>
#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>

#include "bus/vartel.h"
#include "protocol/vartel_commands.h"

namespace {

// Runs `on_line` for every line logged while it is the default logger. No
// lock: `on_line` itself makes calls that log.
class HookSink : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
public:
    explicit HookSink(std::function<void(const std::string&)> on_line)
        : on_line_(std::move(on_line)) {}

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        on_line_(std::string(msg.payload.data(), msg.payload.size()));
    }
    void flush_() override {}

private:
    std::function<void(const std::string&)> on_line_;
};

class DefaultLogger {
public:
    explicit DefaultLogger(std::shared_ptr<spdlog::logger> logger)
        : previous_(spdlog::default_logger()) {
        spdlog::set_default_logger(std::move(logger));
    }
    ~DefaultLogger() { spdlog::set_default_logger(previous_); }

private:
    std::shared_ptr<spdlog::logger> previous_;
};

TEST(CloseRace, FileReusingTheClosedNumberReceivesNothing) {
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    Vartel bus;
    bus.socket_fd = pipe_fds[1];
    const int number = pipe_fds[1];

    int reused = -1;
    int fd_seen_at_log = 0;
    int send_rc = 0;
    auto sink = std::make_shared<HookSink>([&](const std::string& line) {
        if (line.rfind("Closed CAN socket", 0) != 0) {
            return;
        }
        // Another thread opens a file (it takes the lowest free number)
        // while a sender of this object is still running.
        reused = memfd_create("close-race", 0);
        fd_seen_at_log = bus.socket_fd;
        send_rc = bus.SendMessage(BuildHeartbeat(), 31);
    });
    {
        DefaultLogger use(std::make_shared<spdlog::logger>("close-race", sink));
        EXPECT_EQ(bus.Close(), 0);
    }
    ASSERT_EQ(reused, number) << "the test needs the file to reuse the closed number";
    struct stat st = {};
    ASSERT_EQ(fstat(reused, &st), 0);
    EXPECT_EQ(st.st_size, 0) << "a frame went into the unrelated file";
    EXPECT_EQ(fd_seen_at_log, -1);
    EXPECT_EQ(send_rc, -EBADF);
    EXPECT_EQ(bus.socket_fd, -1);
    close(reused);
    close(pipe_fds[0]);
}

TEST(CloseRace, FailedCloseLeavesTheDescriptorInPlace) {
    Vartel bus;
    bus.socket_fd = 1000000;  // no such descriptor
    EXPECT_EQ(bus.Close(), -EBADF);
    EXPECT_EQ(bus.socket_fd, 1000000);
}

}  // namespace
