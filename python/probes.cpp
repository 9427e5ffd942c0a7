// Clock probes: two back-to-back readings of one clock that lie less than
// `max_diff` nanoseconds apart. They keep the interpreter lock for the whole
// loop and check for signals every 10000 attempts.
//
// Tests: tests/python/test_module.py (clock probes).
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <chrono>
#include <cstdint>
#include <tuple>

#include "registrars.h"

namespace vbind {
namespace {

constexpr uint64_t kSignalCheckEvery = 10000;

template <typename Clock>
int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

// A signal handler that raises (KeyboardInterrupt after SIGINT) ends the
// loop with that exception: the pair in hand does not meet `max_diff`.
template <typename Clock>
std::tuple<int64_t, int64_t> Probe(int64_t max_diff) {
    for (uint64_t attempt = 1;; ++attempt) {
        const int64_t t1 = NowNs<Clock>();
        const int64_t t2 = NowNs<Clock>();
        if (t2 - t1 < max_diff) {
            return {t1, t2};
        }
        if (attempt % kSignalCheckEvery == 0 && PyErr_CheckSignals() != 0) {
            throw py::error_already_set();
        }
    }
}

}  // namespace

void BindClockProbes(py::module_& m) {
    m.def("measure_high_res_time", &Probe<std::chrono::system_clock>, py::arg("max_diff"));
    m.def("measure_steady_time", &Probe<std::chrono::steady_clock>, py::arg("max_diff"));
}

}  // namespace vbind
