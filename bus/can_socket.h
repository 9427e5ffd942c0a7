// Binding a CAN_RAW socket to a named interface: the one place that turns
// an interface name into a bound socket, for the bus client
// (bus/vartel.cpp), the host engine's connection
// (engine/connection_socket.cpp) and the simulator. Each
// creates and configures its socket its own way (options, logging) and
// binds it here.
//
// Threads: no state; safe from any thread.
#pragma once

#include <string>

namespace vartel {

// Which step of BindCanSocket failed.
enum class CanBindStep { kLookup, kBind };

// Looks up interface `name` (SIOCGIFINDEX) and binds `fd` to it. Returns 0
// and sets `ifindex`, or -errno with `failed` set: kLookup (-ENODEV also
// for a name longer than an interface name can be, which the kernel would
// otherwise see cut short) or kBind. Never binds to index 0 (every
// interface).
int BindCanSocket(int fd, const std::string& name, int& ifindex, CanBindStep& failed);

}  // namespace vartel
