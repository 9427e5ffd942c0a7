// Audio magnitude stream and bootloader records.
//
// Tests: tests/python/test_records.py (layouts, size checks; data in recorddata.py),
// test_received_payloads.py, test_sim_e2e.py (firmware update).
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "bind_fields.h"
#include "protocol/payloads.h"
#include "registrars.h"
#include "table_records.h"

namespace vbind {
namespace {

constexpr std::size_t kMagnitudeCount = 16;
constexpr std::size_t kStatusOffset = offsetof(vartel_cmd_bootloader_response_t, status);
constexpr std::size_t kStatusBytes = sizeof(vartel_cmd_bootloader_status_t);

[[noreturn]] void SizeMismatch(std::size_t expected) {
    throw std::runtime_error("Size mismatch: Expected array of size " + std::to_string(expected));
}

// AudioData objects may be views at an odd address inside a message: they
// are reached through a pointer and copied with memcpy, never dereferenced.
const uint8_t* AudioBytes(const vartel_cmd_audio_data_t* block) {
    if (block == nullptr) {
        throw py::type_error("AudioData expected, got None");
    }
    return reinterpret_cast<const uint8_t*>(block);
}

}  // namespace

void BindAudio(py::module_& m) {
    TableRecordClass<vartel_cmd_audio_data_cmd_t>(m);
    {
        using Rec = vartel_cmd_audio_data_t;
        auto cls = RecordClass<Rec>(m, "AudioData");
        // Reads a new list of 16 floats; takes any sequence (not str/bytes)
        // of numbers and stores it only if it holds exactly 16.
        DefProperty(
            cls, "magnitudes",
            [](const Rec* block) {
                std::array<float, kMagnitudeCount> values;
                std::memcpy(values.data(), AudioBytes(block), sizeof values);
                return values;
            },
            [](Rec* block, const std::vector<float>& values) {
                uint8_t* bytes = const_cast<uint8_t*>(AudioBytes(block));
                if (values.size() != kMagnitudeCount) {
                    SizeMismatch(kMagnitudeCount);
                }
                std::memcpy(bytes, values.data(), kMagnitudeCount * sizeof(float));
            });
    }
}

void BindBootloader(py::module_& m) {
    using Cmd = vartel_cmd_bootloader_command_t;
    using Response = vartel_cmd_bootloader_response_t;
    using Version = vartel_cmd_bootloader_version_t;
    using Data = vartel_cmd_bootloader_data_t;

    auto cmd = RecordClass<Cmd>(m, "VartelBootloaderCmd");
    py::enum_<vartel_bootloader_subcmd_t> subcmd(cmd, "SubCommand", TracksViewOwners());
    FreshBeforeInit(subcmd);
    subcmd.value("VERSION", VERSION)
        .value("START", START)
        .value("END", END)
        .value("REBOOT", REBOOT)
        .value("FINALIZE", FINALIZE)
        .value("ACK", ACK)
        .value("NACK", NACK)
        .export_values();
    DefView<Cmd, vartel_bootloader_subcmd_t, offsetof(Cmd, type)>(cmd, "type");

    auto response = RecordClass<Response>(m, "BootloaderResponse");
    TableRecordClass<Version, &vartel_table::kBootVersion>(m);
    auto data = RecordClass<Data>(m, "BootloaderData");

    DefView<Response, vartel_bootloader_subcmd_t, offsetof(Response, type)>(response, "type");
    DefView<Response, Version, offsetof(Response, version)>(response, "version");
    // The status bytes have no class of their own: they read as a new bytes
    // object and take any contiguous bytes-like object of exactly 5 bytes.
    // The source may be a buffer over this very record (bytes 0-4, say), so
    // the copy is a memmove.
    DefProperty(
        response, "status",
        [](const Response& rec) {
            return py::bytes(reinterpret_cast<const char*>(BytesOf(rec) + kStatusOffset),
                             kStatusBytes);
        },
        [](Response& rec, const py::buffer& value) {
            Py_buffer view;
            if (PyObject_GetBuffer(value.ptr(), &view, PyBUF_SIMPLE) != 0) {
                throw py::error_already_set();
            }
            const std::size_t length = static_cast<std::size_t>(view.len);
            if (length == kStatusBytes) {
                std::memmove(BytesOf(rec) + kStatusOffset, view.buf, kStatusBytes);
            }
            PyBuffer_Release(&view);
            if (length != kStatusBytes) {
                SizeMismatch(kStatusBytes);
            }
        });

    // `data` stands for the whole block but reads and writes byte 0 as an
    // int; the buffer protocol reaches all 64 bytes.
    DefScalar<Data, uint8_t, 0>(data, "data");
}

}  // namespace vbind
