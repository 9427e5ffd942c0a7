// The messages the host layer hands out: objects of `vartel._native.Message`,
// a subclass of vavazuve.VartelMsg that adds a `__repr__` and nothing else
// (VartelMsg's layout and room for a record, its properties and buffer; no
// instance dictionary; equality and pickling are VartelMsg's). Every
// receive, request, peek and decode of this module builds its result
// through MessageObject; `vavazuve`'s own calls still hand out plain
// VartelMsg objects.
//
// Threads: call with the interpreter lock held, after BindMessageClass.
#pragma once

#include <pybind11/pybind11.h>

#include "protocol/vartel_msg.h"

namespace hbind {

namespace py = pybind11;

// A new Message owning a copy of `rec` (record_objects.h: made inside its
// object, as VartelMsg's are).
py::object MessageObject(const vartel_msg_t& rec);

}  // namespace hbind
