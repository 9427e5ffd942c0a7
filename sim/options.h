// Command line of vartel-sim (see Usage() in options.cpp and
// docs/simulator.md).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/fleet.h"

namespace vsim {

struct SimOptions {
    std::string interface = "can0";
    std::vector<uint8_t> nodes{1};
    uint64_t seed = 1;
    std::string log_level = "info";
    NodeOptions node;
    FaultOptions faults;
};

// Parses argv. Returns 0 to run, 1 after printing an error, 2 after --help.
int ParseOptions(int argc, char** argv, SimOptions& options);
// Parses argv (argv[0] is the program's name) without printing an error:
// throws std::invalid_argument whose what() names the option and the fault.
// Returns 0, or 2 after --help printed the usage on stdout. Uses getopt's
// globals: one thread at a time (set opterr to 0 to keep getopt's own
// line about an unknown option off stderr).
int ParseOptionsOrThrow(int argc, char** argv, SimOptions& options);

}  // namespace vsim
