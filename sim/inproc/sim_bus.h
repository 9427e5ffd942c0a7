// SimBus: a simulated CAN bus inside the calling process. The node model of
// vartel-sim (core/fleet.h: the same nodes, routing and faults, parsed from
// the same command line) answers host connections opened in fed mode
// (engine/connection.h, OpenFed): no socket, no kernel CAN, no root.
//
// Why a room of its own: the host engine must not depend on the simulator,
// nor the simulator's model on the engine; this library is the one place
// that links both (vartel_sim_bus: vartel_engine + vartel_sim_core), and the
// host package's native module binds it (python/host/sim_bus_bind.cpp).
//
// Like programs sharing one can0: every attached connection sees the frames
// the nodes send and the frames the other connections send (its own only
// with receive_own), in one order for all; the nodes see every frame a
// connection sends (error frames aside), as vartel-sim's socket would. The
// frames are the ones vartel-sim puts on a vcan interface, byte for byte:
// the same encoding (EncodeFrame), CAN FD, FDF set in the flags byte.
//
// Time: real time on the steady clock (std::chrono::steady_clock, the
// engine's SteadyClockNs; CLOCK_MONOTONIC on Linux). Arrival stamps: the
// system clock when the frame is fed (timestamp_ns), the steady clock as the
// engine stamps fed frames (index).
//
// Threads: a frame a connection sends is handled in the sending thread,
// under the bus's one mutex: the nodes get it and their answers that are
// due at once are fed to every connection before the send returns (no
// thread hand-over on a request's path). One pump thread (signals blocked)
// serves what comes later (motion status, periodic readings, delayed
// frames, the end of a reboot): it sleeps on a condition variable until the
// fleet's next deadline or a send that brings it nearer; with nothing
// scheduled it sleeps until woken. No polling: an idle fleet with the
// sensors off costs no CPU at all.
//
// Link down (SetLink(false)), as an interface taken down under vartel-sim
// and its hosts: waits under way on every connection end with ENETDOWN
// (Connection::ReportFailure, not sticky), sends fail with ENETDOWN and
// reach nobody, the nodes run on and their frames are discarded (counted in
// discarded_link_down). SetLink(true): everything as before.
//
// Lifetime: Attach opens a fresh connection in fed mode; the connection then
// owns the writer that ties it to the bus, and the tie ends when the writer
// goes (Connection::TakeWriter after Close, or the connection's
// destruction), so a connection may close or go at any time. Close (also
// the destructor) stops the pump and ends every attached connection's
// waits, now and later, with ENODEV (the interface gone); their sends fail
// with ENODEV. fork(): the child's copy has no pump (its connections are
// closed by the engine); its Close and its connections' ties take no lock
// (a thread the child lacks may have held it) and leave the state as is.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/connection.h"
#include "options.h"

namespace vsim {

struct SimBusStats {
    FleetStats fleet;                  // the nodes' side, as vartel-sim's stats line
    uint64_t host_frames = 0;          // frames the connections sent onto the bus
    uint64_t node_frames_sent = 0;     // node frames put on the bus
    uint64_t discarded_link_down = 0;  // node frames discarded while the link was down
};

class SimBus {
public:
    // `options` as vartel-sim's command line gives them (the interface is
    // not used; the log level becomes the nodes' level in this process, see
    // core/sim_log.h). Starts the pump.
    explicit SimBus(const SimOptions& options);
    ~SimBus();
    SimBus(const SimBus&) = delete;
    SimBus& operator=(const SimBus&) = delete;

    // Opens `connection` (fresh) in fed mode on this bus, named `name`.
    // Returns OpenFed's result (0, -EALREADY), or -ENODEV once closed.
    int Attach(vartel::Connection& connection, const std::string& name, bool receive_own);
    // Takes the link down (false) or up again (true); see the top.
    void SetLink(bool up);
    bool link_up() const;
    // Connections attached and not yet gone.
    std::size_t attached() const;
    SimBusStats Stats() const;
    // Stops the pump, fails every attached connection with ENODEV. Idempotent.
    void Close();

    struct Shared;  // the state the pump, the writers and the bus share

private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace vsim
