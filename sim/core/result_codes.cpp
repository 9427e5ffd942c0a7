/*
 * Finds a code's name by linear search of the protocol table; the first match wins.
 */
#include "core/result_codes.h"

namespace vsim {

const char* ResultName(int32_t code) {
    for (const VartelEnumValue& e : vartel_table::kResultCodeValues) {
        if (e.value == code) {
            return e.name;
        }
    }
    return "unknown";
}

}  // namespace vsim
