#include "bus/received_frame.h"

#include <chrono>

int64_t SystemClockNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

int64_t SteadyClockNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void DecodeReceived(const ReceivedFrame& frame, vartel_msg_t& msg) {
    msg.timestamp_ns = frame.arrival_system_ns;
    msg.index = frame.arrival_steady_ns;
    DecodeFrame(frame.bytes, msg);
}
