// The in-process simulated bus (sim/inproc/sim_bus.h) as `_native.SimBus`:
// made from vartel-sim's own command line (the same parser, so the same
// options, defaults and errors), it opens fresh connections in fed mode on
// itself. Calls convert only; SimBus's threads never run Python code.
#include <pybind11/stl.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/connection.h"
#include "inproc/sim_bus.h"
#include "registrars.h"

namespace hbind {

namespace {

// vartel-sim's options from `args` (its command line without the program's
// name). ValueError names the option at fault.
vsim::SimOptions ParseSimArgs(const std::vector<std::string>& args) {
    std::vector<std::string> words{"vartel-sim"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words) {
        argv.push_back(&w[0]);
    }
    argv.push_back(nullptr);
    vsim::SimOptions options;
    const int saved = opterr;
    opterr = 0;  // the error comes back as the exception's text instead
    int status = 0;
    try {
        status = vsim::ParseOptionsOrThrow(static_cast<int>(words.size()), argv.data(), options);
    } catch (const std::invalid_argument& e) {
        opterr = saved;
        throw py::value_error(e.what());
    }
    opterr = saved;
    if (status != 0) {
        throw py::value_error("--help is not an option of a simulated bus");
    }
    return options;
}

}  // namespace

void BindSimBus(py::module_& m) {
    py::class_<vsim::SimBus>(m, "SimBus")
        .def(py::init([](const std::vector<std::string>& args) {
                 return new vsim::SimBus(ParseSimArgs(args));
             }),
             py::arg("args"))
        .def(
            "attach",
            [](vsim::SimBus& bus, vartel::Connection& connection, const std::string& name,
               bool receive_own) { return bus.Attach(connection, name, receive_own); },
            py::arg("connection"), py::arg("name"), py::arg("receive_own") = false)
        .def("set_link", &vsim::SimBus::SetLink, py::arg("up"))
        .def_property_readonly("link_up", &vsim::SimBus::link_up)
        .def_property_readonly("attached", &vsim::SimBus::attached)
        .def("stats",
             [](const vsim::SimBus& bus) {
                 const vsim::SimBusStats s = bus.Stats();
                 py::dict d;
                 d["received"] = s.fleet.received;
                 d["ignored"] = s.fleet.ignored;
                 d["dropped_in"] = s.fleet.dropped_in;
                 d["produced"] = s.fleet.produced;
                 d["dropped_out"] = s.fleet.dropped_out;
                 d["delayed"] = s.fleet.delayed;
                 d["host_frames"] = s.host_frames;
                 d["sent"] = s.node_frames_sent;
                 d["discarded_link_down"] = s.discarded_link_down;
                 return d;
             })
        .def("close", &vsim::SimBus::Close, py::call_guard<py::gil_scoped_release>());
}

}  // namespace hbind
