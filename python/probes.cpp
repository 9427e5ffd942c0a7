// Clock probes: two back-to-back readings of one clock that lie less than
// `max_diff` nanoseconds apart.
//
// On the main thread they keep the interpreter lock for the whole loop and
// check for signals every 10000 attempts: a handler that raises
// (KeyboardInterrupt after SIGINT) ends the probe with that exception.
//
// Python runs signal handlers only on the main thread, so on any other
// thread the signal check does nothing, and a probe that never released the
// lock (max_diff 0 never succeeds) also kept the main thread from ever
// running its handlers: Ctrl-C was lost. On other threads the probe
// therefore lets go of the lock for a moment every 10000 attempts (the main
// thread runs its handlers and other threads run), then checks for an
// exception sent to this thread (PyThreadState_SetAsyncExc, the means
// Python offers to stop a thread; a main-thread KeyboardInterrupt handler
// can use it) and ends with it.
//
// Tests: tests/python/test_module.py (clock probes), test_hostile.py (probe off the main
// thread).
#include <pybind11/eval.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <tuple>

#include "registrars.h"

namespace vbind {
namespace {

constexpr uint64_t kSignalCheckEvery = 10000;
constexpr std::chrono::microseconds kLockPause{50};  // other threads only

// A Python function with an empty body. Calling it passes through the
// interpreter loop, which delivers an exception another thread sent to
// the calling one. Made at import, kept for the life of the process.
PyObject* g_async_exc_poll = nullptr;

template <typename Clock>
int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

// Main thread: runs pending signal handlers. Other threads: hands the lock
// over for a moment, then takes delivery of an exception sent here. Throws
// what either raised.
void CheckInterrupts(bool main_thread) {
    if (main_thread) {
        if (PyErr_CheckSignals() != 0) {
            throw py::error_already_set();
        }
        return;
    }
    // A pause without the lock lets a waiting thread take it at once
    // rather than after its switch interval (5 ms by default).
    PyThreadState* state = PyEval_SaveThread();
    std::this_thread::sleep_for(kLockPause);
    PyEval_RestoreThread(state);
    PyObject* result = PyObject_CallObject(g_async_exc_poll, nullptr);
    if (result == nullptr) {
        throw py::error_already_set();
    }
    Py_DECREF(result);
}

// Whether the calling thread is the interpreter's main thread (the one that
// runs signal handlers). CPython up to 3.12 exports _PyOS_IsMainThread; 3.13
// moved it into its internal headers, so there the answer comes from the
// threading module, which tracks the same thread (also across fork).
bool OnMainThread() {
#if PY_VERSION_HEX < 0x030D0000
    return _PyOS_IsMainThread() != 0;
#else
    static PyObject* main_thread = nullptr;  // threading.main_thread, kept for good
    if (main_thread == nullptr) {
        py::object function = py::module_::import("threading").attr("main_thread");
        main_thread = function.release().ptr();
    }
    const py::object ident = py::reinterpret_borrow<py::object>(main_thread)().attr("ident");
    return ident.cast<unsigned long>() == PyThread_get_thread_ident();
#endif
}

template <typename Clock>
std::tuple<int64_t, int64_t> Probe(int64_t max_diff) {
    const bool main_thread = OnMainThread();
    for (uint64_t attempt = 1;; ++attempt) {
        const int64_t t1 = NowNs<Clock>();
        const int64_t t2 = NowNs<Clock>();
        if (t2 - t1 < max_diff) {
            return {t1, t2};
        }
        if (attempt % kSignalCheckEvery == 0) {
            CheckInterrupts(main_thread);
        }
    }
}

}  // namespace

void BindClockProbes(py::module_& m) {
    if (g_async_exc_poll == nullptr) {
        py::dict scope;
        g_async_exc_poll = py::eval("lambda: None", scope).release().ptr();
    }
    m.def("measure_high_res_time", &Probe<std::chrono::system_clock>, py::arg("max_diff"));
    m.def("measure_steady_time", &Probe<std::chrono::steady_clock>, py::arg("max_diff"));
}

}  // namespace vbind
