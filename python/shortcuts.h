// Which of the binding's shortcuts through pybind11's and CPython's private
// layout this build compiles in.
//
// Four shortcuts lean on layout that neither project promises to keep:
//
//   VBIND_FAST_CALL        fast_calls.h: a vectorcall entry written into the
//                          method's PyCFunctionObject, pybind11's instance
//                          header (simple_layout, simple_value_holder) and
//                          its exception translator lists.
//   VBIND_RECORD_ROOM      record_objects.h: room for a record after
//                          pybind11's instance header (tp_basicsize), the
//                          instance's value slot and `owned` flag.
//   VBIND_FRESH_VALUE      class_setup.h: type_info::operator_new as the hook
//                          that makes the value of an object created without
//                          __init__.
//   VBIND_VIEW_OWNER_GC    class_setup.h: internals::patients,
//                          instance::has_patients and clear_patients, read by
//                          the cycle collector.
//
// Each is 1 only on a (Python minor release, pybind11 release) pair on which
// the test suite has passed with it; everywhere else it is 0 and the code
// takes pybind11's plain path (a later pybind11 or Python gets the plain
// path, not a guess at its layout). The pairs:
//
//   pybind11 2.10.3 (Debian 12)   Python 3.8, 3.11, 3.12, 3.13
//   pybind11 2.13.6 (Debian 13)   Python 3.11, 3.13
//   pybind11 3.1.0                Python 3.11, 3.13
//
// A Python built without the GIL (3.13t) lays objects out differently and is
// never a tested pair. Define VBIND_PLAIN_PATH to build every shortcut out
// (to compare against the plain path).
//
// What is in effect at run time (not only what is compiled in) is reported
// by `vartel._native.shortcuts()` (python/host/protocol_bind.cpp);
// tests/python/test_shortcuts.py holds the same table of pairs and fails when
// a shortcut expected active has fallen back.
#pragma once

#include <pybind11/pybind11.h>

// pybind11 releases, as PYBIND11_VERSION_HEX spells them (2.x leaves the
// release level 0; 3.x writes F0 for a final release).
#define VBIND_PB_2_10_3 (PYBIND11_VERSION_HEX == 0x020A0300)
#define VBIND_PB_2_13_6 (PYBIND11_VERSION_HEX == 0x020D0600)
#define VBIND_PB_3_1_0 (PYBIND11_VERSION_HEX == 0x030100F0)

// Python minor releases (the layout of a minor release does not change
// between its patch releases).
#define VBIND_PY_MINOR (PY_VERSION_HEX >> 16)
#define VBIND_PY_3_8 (VBIND_PY_MINOR == 0x0308)
#define VBIND_PY_3_11 (VBIND_PY_MINOR == 0x030B)
#define VBIND_PY_3_12 (VBIND_PY_MINOR == 0x030C)
#define VBIND_PY_3_13 (VBIND_PY_MINOR == 0x030D)

#if defined(VBIND_PLAIN_PATH) || defined(Py_GIL_DISABLED) || defined(Py_LIMITED_API)
#define VBIND_TESTED_PAIR 0
#elif VBIND_PB_2_10_3 && (VBIND_PY_3_8 || VBIND_PY_3_11 || VBIND_PY_3_12 || VBIND_PY_3_13)
#define VBIND_TESTED_PAIR 1
#elif (VBIND_PB_2_13_6 || VBIND_PB_3_1_0) && (VBIND_PY_3_11 || VBIND_PY_3_13)
#define VBIND_TESTED_PAIR 1
#else
#define VBIND_TESTED_PAIR 0
#endif

#define VBIND_FAST_CALL VBIND_TESTED_PAIR
#define VBIND_RECORD_ROOM VBIND_TESTED_PAIR
#define VBIND_FRESH_VALUE VBIND_TESTED_PAIR
#define VBIND_VIEW_OWNER_GC VBIND_TESTED_PAIR
