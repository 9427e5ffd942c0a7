// Routing of spdlog's default logger into Python's `logging`.
//
// `vavazuve`, the bus client and the native half of `vartel` all log through
// spdlog's default logger. Debian's spdlog is a shared library, so that
// logger is one per process, shared by both extension modules. By default it
// writes to stdout; route_logging(logger) sends every line to a Python
// logger instead, restore_logging() sends them back to the original sinks.
//
// The first route_logging() replaces the default logger once by a logger of
// the same name, level and flush level whose only sink is RoutingSink; the
// original logger is kept alive forever, so a thread that still holds its
// raw pointer (spdlog::info() reads it without a lock) logs to stdout one
// last time instead of touching freed memory. From then on routing is a
// flag: no sink list is ever changed while other threads may log.
//
// Threads: RoutingSink::log runs on whatever thread logs, with or without
// the interpreter lock. It holds no lock of its own while it takes the
// interpreter lock, so a thread holding the interpreter lock never waits on
// it. (Native code that logs while holding a lock must not have that lock
// waited on by a thread holding the interpreter lock.)
//
// Shutdown: `vartel` registers restore_logging() with `atexit`, which runs
// before the interpreter starts finalizing. It clears the flag, then waits
// (without the interpreter lock, at most kDrainTimeout) for the lines
// already on their way to Python; later lines go to stdout. So no thread
// asks for the interpreter lock once finalization has begun.
//
// Tests: tests/python/test_logging.py.
#include <pybind11/pybind11.h>
#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "registrars.h"

namespace hbind {
namespace {

constexpr auto kDrainTimeout = std::chrono::seconds(2);

// Python's numeric levels; spdlog's trace has no Python name and maps to 5.
int PythonLevel(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace:
            return 5;
        case spdlog::level::debug:
            return 10;
        case spdlog::level::info:
            return 20;
        case spdlog::level::warn:
            return 30;
        case spdlog::level::err:
            return 40;
        default:
            return 50;
    }
}

class RoutingSink final : public spdlog::sinks::sink {
public:
    explicit RoutingSink(std::vector<spdlog::sink_ptr> fallback) : fallback_(std::move(fallback)) {}

    void log(const spdlog::details::log_msg& msg) override {
        if (!routed_.load(std::memory_order_acquire) || !ToPython(msg)) {
            for (const auto& sink : fallback_) {
                if (sink->should_log(msg.level)) {
                    sink->log(msg);
                }
            }
        }
    }

    void flush() override {
        for (const auto& sink : fallback_) {
            sink->flush();
        }
    }

    void set_pattern(const std::string& pattern) override {
        for (const auto& sink : fallback_) {
            sink->set_pattern(pattern);
        }
    }

    void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override {
        for (const auto& sink : fallback_) {
            sink->set_formatter(formatter->clone());
        }
    }

    // Interpreter lock held. `logger` is a logging.Logger (anything with a
    // `log(level, msg)` method); the sink keeps a strong reference to it.
    void Route(PyObject* logger) {
        Py_INCREF(logger);
        PyObject* old = target_;
        target_ = logger;
        routed_.store(true, std::memory_order_release);
        Py_XDECREF(old);
    }

    // Interpreter lock held; releases it while waiting for lines in flight.
    void Restore() {
        routed_.store(false, std::memory_order_release);
        {
            pybind11::gil_scoped_release release;
            const auto deadline = std::chrono::steady_clock::now() + kDrainTimeout;
            while (in_flight_.load(std::memory_order_acquire) != 0 &&
                   std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        // A line still waiting for the interpreter lock finds no target,
        // unless another thread routed again meanwhile.
        if (!routed_.load(std::memory_order_acquire)) {
            Py_CLEAR(target_);
        }
    }

private:
    // Returns false when routing was switched off meanwhile (the caller
    // writes the line to the fallback sinks instead).
    bool ToPython(const spdlog::details::log_msg& msg) {
        in_flight_.fetch_add(1, std::memory_order_acq_rel);
        if (!routed_.load(std::memory_order_acquire)) {
            in_flight_.fetch_sub(1, std::memory_order_acq_rel);
            return false;
        }
        const std::string text(msg.payload.data(), msg.payload.size());
        const PyGILState_STATE gil = PyGILState_Ensure();
        if (target_ != nullptr) {
            // The calling thread may hold the lock with an exception set.
            PyObject *type, *value, *traceback;
            PyErr_Fetch(&type, &value, &traceback);
            PyObject* line =
                PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
            PyObject* result = line == nullptr ? nullptr
                                               : PyObject_CallMethod(target_, "log", "iN",
                                                                     PythonLevel(msg.level), line);
            if (result == nullptr) {
                PyErr_WriteUnraisable(target_);
            }
            Py_XDECREF(result);
            PyErr_Restore(type, value, traceback);
        }
        PyGILState_Release(gil);
        in_flight_.fetch_sub(1, std::memory_order_acq_rel);
        return true;
    }

    const std::vector<spdlog::sink_ptr> fallback_;
    std::atomic<bool> routed_{false};
    std::atomic<int> in_flight_{0};
    PyObject* target_ = nullptr;  // guarded by the interpreter lock
};

// Installed by the first route_logging(), never destroyed: threads may log
// until the process ends. Guarded by the interpreter lock.
RoutingSink* g_router = nullptr;

RoutingSink& InstalledRouter() {
    if (g_router == nullptr) {
        auto original = spdlog::default_logger();
        new std::shared_ptr<spdlog::logger>(original);  // kept alive, see above
        g_router = new RoutingSink(original->sinks());
        auto logger = std::make_shared<spdlog::logger>(
            original->name(), std::shared_ptr<RoutingSink>(g_router, [](RoutingSink*) {}));
        logger->set_level(original->level());
        logger->flush_on(original->flush_level());
        spdlog::set_default_logger(logger);
    }
    return *g_router;
}

}  // namespace

void BindLogging(py::module_& m) {
    m.def(
        "route_logging", [](const py::object& logger) { InstalledRouter().Route(logger.ptr()); },
        py::arg("logger"), "Send the lines of spdlog's default logger to logger.log(level, line).");
    m.def(
        "restore_logging",
        [] {
            if (g_router != nullptr) {
                g_router->Restore();
            }
        },
        "Send the lines of spdlog's default logger to its original sinks again.");
}

}  // namespace hbind
