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

}  // namespace vsim
