/*
 * Turns a result code into a fixed English text by scanning one constant table, so a new code
 * needs a row here to get a name.
 */
#include "core/result_codes.h"

namespace vsim {
namespace {

struct ResultNameEntry {
    int32_t code;
    const char* name;
};

constexpr ResultNameEntry kResultNames[] = {
    {kOk, "ok"},
    {kMotorIndex, "motor index out of range"},
    {kEstopActive, "emergency stop active"},
    {kServoDetached, "servo detached"},
    {kBlockSequence, "block out of sequence"},
    {kQueueFull, "motion queue full"},
    {kBadArgument, "bad argument"},
    {kBadInstance, "no such instance"},
    {kBlockCrc, "block checksum wrong"},
    {kBadHeader, "bad image header"},
    {kImageIncomplete, "image incomplete"},
    {kImageCrc, "image checksum wrong"},
    {kBootState, "not valid in this bootloader state"},
    {kInjectedFault, "injected fault"},
};

}  // namespace

// The first matching row wins, and a code without a row gives "unknown", never null. The text is
// static, so callers must not free it.
const char* ResultName(int32_t code) {
    for (const ResultNameEntry& e : kResultNames) {
        if (e.code == code) {
            return e.name;
        }
    }
    return "unknown";
}

}  // namespace vsim
