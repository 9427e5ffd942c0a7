/*
 * Decodes log lines that hold one CAN FD frame each into text, JSON or CSV, and records the
 * position of the lines it does not decode. DecodeLogText cuts the input into lines,
 * ReadCommonLine parses each strictly, and a line whose type and node pass the masks goes to the
 * writer of the chosen form. The writers check the frame's ID and length first; only a frame that
 * is ours is rebuilt, decoded and walked field by field through the command table, nested records
 * by recursion. Float fields go through their shortest decimal form, so the output shows 0.1 and
 * not 0.10000000149011612. Nothing is kept between calls.
 */
#include "formats/log_text.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <unordered_map>

#include "protocol/can_id.h"
#include "protocol/command_table.h"

namespace {

// ---------------------------------------------------------------------------
// Singles.

uint32_t SingleBits(float f) {
    // Comparing bits and not values keeps -0.0 apart from 0.0, which == would call equal.
    uint32_t bits = 0;
    std::memcpy(&bits, &f, sizeof bits);
    return bits;
}

// The text of a finite `value`: "%.*g" with the fewest digits from 6 on that
// reads back (through a double, as Python's float() and struct.pack("<f")
// do) as the single that `value` rounds to. Returns its length in `buf`.
// Nine digits always read back; the loop goes on only as a guard.
std::size_t ShortestSingle(double value, char (&buf)[40]) {
    const uint32_t want = SingleBits(static_cast<float>(value));
    std::size_t n = 0;
    // For example 16777216 gives 1.67772e+07 with six digits and 1.677722e+07 with seven, neither
    // of which reads back as the same single; eight digits give 16777216 and end the loop.
    for (int digits = 6; digits <= 17; ++digits) {
        const auto r =
            std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general, digits);
        n = static_cast<std::size_t>(r.ptr - buf);
        double back = 0;
        std::from_chars(buf, buf + n, back);
        if (SingleBits(static_cast<float>(back)) == want) {
            break;
        }
    }
    return n;
}

// NaN is tested first because it compares false with 0 and would otherwise come out as "-inf". The
// sign of a NaN is not written.
void AppendNonFinite(double value, std::string& out) {
    out += std::isnan(value) ? "nan" : value > 0 ? "inf" : "-inf";
}

// ---------------------------------------------------------------------------
// Record fields, as vartel.protocol reads and writes them.

uint64_t RawBits(const uint8_t* buf, std::size_t len, const VartelFieldDesc& f) {
    // One past the last byte the field touches, its bits rounded up to whole bytes. With
    // byte_offset 2, bit_offset 4 and bit_width 12, end is 4: bytes 0x34 0x12 join to 0x1234, the
    // shift leaves 0x123 and the mask keeps 12 bits.
    const std::size_t end = f.byte_offset + (f.bit_offset + f.bit_width + 7u) / 8u;
    uint64_t value = 0;
    // The lowest byte comes first. Bytes past len are not read and count as zero bits, so a field
    // cut off by a short payload still gives a number.
    for (std::size_t i = f.byte_offset; i < end && i < len && i - f.byte_offset < 8; ++i) {
        value |= static_cast<uint64_t>(buf[i]) << (8 * (i - f.byte_offset));
    }
    value >>= f.bit_offset;
    // A shift by 64 is undefined in C++, so a field of full width skips the mask.
    if (f.bit_width < 64) {
        value &= (uint64_t{1} << f.bit_width) - 1;
    }
    return value;
}

// 24 characters hold the 20 digits of the largest 64-bit value, so to_chars cannot run out of
// room.
void AppendUnsigned(uint64_t v, std::string& out) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// The copy through memcpy allows any alignment: fields lie at whatever byte offset the table
// gives, and a cast to float* would need an aligned address.
float SingleAt(const uint8_t* p) {
    float f = 0;
    std::memcpy(&f, p, sizeof f);  // little-endian host
    return f;
}

// Element i of float field f, as the field holds it.
double FloatElement(const uint8_t* buf, const VartelFieldDesc& f, std::size_t i) {
    // SingleFieldValue changes the plain widening to the double that the shortest text names, so
    // the writers that print a double's repr give few digits too.
    return SingleFieldValue(SingleAt(buf + f.byte_offset + 4 * i));
}

// Every element of a float array field through append, `sep` between them.
template <typename Append>
void AppendFloatElements(const uint8_t* buf, const VartelFieldDesc& f, const char* sep,
                         Append append, std::string& out) {
    for (std::size_t i = 0; i < f.count; ++i) {
        if (i != 0) {
            out += sep;
        }
        append(FloatElement(buf, f, i), out);
    }
}

// A float field as the text and JSON forms write it: an array in brackets,
// elements `sep` apart, or the one value alone.
template <typename Append>
void AppendFloatField(const uint8_t* buf, const VartelFieldDesc& f, const char* sep, Append append,
                      std::string& out) {
    if (f.count > 1) {
        out += '[';
        AppendFloatElements(buf, f, sep, append, out);
        out += ']';
    } else {
        append(FloatElement(buf, f, 0), out);
    }
}

// The bytes of nested record field f that a payload of len bytes holds.
std::size_t NestedLength(std::size_t len, const VartelFieldDesc& f) {
    const std::size_t off = f.byte_offset;
    const std::size_t size = f.record->size_bytes;
    // The test for off >= len comes first because len - off is unsigned and would wrap to a huge
    // length. With len 10, offset 8 and a record of 4 bytes the result is 2.
    return off >= len ? 0 : (len - off < size ? len - off : size);
}

// Declared ahead because AppendField and AppendRecord call each other: a record field holds a
// record, whose fields may be records again.
void AppendRecord(const uint8_t* buf, std::size_t len, const VartelRecordDesc& r, bool nested,
                  std::string& out);

// Writes the value alone, without its name. buf is the start of the record that holds f, not of
// the whole payload, as the table's offsets count from there. The first switch takes the kinds
// that are not one integer of up to 64 bits; the second shares the raw bits read between the two.
// The JSON and CSV writers call this for the kinds whose text is the same there, so a change here
// shows in all three forms.
void AppendField(const uint8_t* buf, std::size_t len, const VartelFieldDesc& f, std::string& out) {
    static const char kHex[] = "0123456789abcdef";
    switch (f.kind) {
        case VartelFieldKind::kBytes:
            // Bytes past the end of the payload are left out, not written as 00, so the hex text
            // can be shorter than 2 * count.
            for (std::size_t i = f.byte_offset; i < f.byte_offset + f.count && i < len; ++i) {
                out += kHex[buf[i] >> 4];
                out += kHex[buf[i] & 0xF];
            }
            return;
        case VartelFieldKind::kFloat:
            AppendFloatField(buf, f, ",", AppendSingleText, out);
            return;
        case VartelFieldKind::kRecord:
            AppendRecord(buf + f.byte_offset, NestedLength(len, f), *f.record, true, out);
            return;
        default:
            break;
    }
    uint64_t raw = RawBits(buf, len, f);
    switch (f.kind) {
        case VartelFieldKind::kSigned: {  // two's complement of bit_width bits (64 at most)
            const unsigned width = f.bit_width < 64 ? f.bit_width : 64;
            // A width of 0 gets no sign bit, since a shift by width - 1 would be undefined; its
            // raw value is 0 and is written as such.
            const uint64_t sign = width != 0 ? uint64_t{1} << (width - 1) : 0;
            if ((raw & sign) != 0) {
                out += '-';
                // The magnitude is worked out unsigned, so the most negative value does not
                // overflow. For 12 bits, raw 0xFFE has the sign bit 0x800 set and gives 0x1000 -
                // 0xFFE = 2, written "-2". At 64 bits the power of two does not fit, hence ~raw +
                // 1.
                raw = width == 64 ? ~raw + 1 : (uint64_t{1} << width) - raw;
            }
            AppendUnsigned(raw, out);
            return;
        }
        case VartelFieldKind::kBool:
            out += raw != 0 ? "True" : "False";
            return;
        case VartelFieldKind::kEnum:
            for (std::size_t i = 0; i < f.enumeration->value_count; ++i) {
                if (f.enumeration->values[i].value == raw) {
                    out += f.enumeration->values[i].name;
                    return;
                }
            }
            // A value the enumeration does not name is written as its number, so it is not lost.
            AppendUnsigned(raw, out);
            return;
        default:
            AppendUnsigned(raw, out);
            return;
    }
}

// Is field `f` of record `r` shown for this selector (byte 0 of the record)?
bool Shown(const VartelRecordDesc& r, const VartelFieldDesc& f, int selector) {
    if (f.when == kVartelAlways) {
        return true;
    }
    if (f.when != kVartelOtherwise) {
        return f.when == selector;
    }
    // An "otherwise" field shows only when no field of the record names this selector. With fields
    // for 1 and 2, selector 3 shows it and selector 2 hides it. The test for >= 0 keeps negative
    // marker values, and the -1 of an empty record, from counting as a match.
    for (std::size_t i = 0; i < r.field_count; ++i) {
        if (r.fields[i].when >= 0 && r.fields[i].when == selector) {
            return false;
        }
    }
    return true;
}

// visit(f) for each field of record r that its payload (len bytes) shows,
// in table order, until visit returns false; false then.
template <typename Visit>
bool ForEachShownField(const uint8_t* buf, std::size_t len, const VartelRecordDesc& r,
                       Visit visit) {
    // The selector is the first byte of this record, so a nested record chooses its fields by its
    // own first byte and not by the outer one. An empty record gets -1, which no byte can equal.
    const int selector = len != 0 ? buf[0] : -1;
    for (std::size_t i = 0; i < r.field_count; ++i) {
        if (Shown(r, r.fields[i], selector) && !visit(r.fields[i])) {
            return false;
        }
    }
    return true;
}

// The shown fields of r, each written by write(f) (name and value): `sep`
// before each at the top level, or "{f sep f ...}" nested.
template <typename Write>
void AppendShownFields(const uint8_t* buf, std::size_t len, const VartelRecordDesc& r, bool nested,
                       const char* sep, Write write, std::string& out) {
    if (nested) {
        out += '{';
    }
    bool first = true;
    ForEachShownField(buf, len, r, [&](const VartelFieldDesc& f) {
        // At the top level the separator also goes before the first field, because the caller has
        // already written the node, command or tag it must be set off from. Inside braces the
        // first field follows the '{' directly.
        if (!nested || !first) {
            out += sep;
        }
        first = false;
        write(f);
        return true;
    });
    if (nested) {
        out += '}';
    }
}

// The fields as " name=value" each (top level) or "{name=value ...}".
void AppendRecord(const uint8_t* buf, std::size_t len, const VartelRecordDesc& r, bool nested,
                  std::string& out) {
    // The same buf and len go to every field of this record; AppendField moves them on when it
    // enters a nested one.
    AppendShownFields(
        buf, len, r, nested, " ",
        [&](const VartelFieldDesc& f) {
            out += f.name;
            out += '=';
            AppendField(buf, len, f, out);
        },
        out);
}

// The JSON value of a double as json.dumps writes a float.
void AppendJsonFloat(double value, std::string& out) {
    // NaN and the infinities are not standard JSON, but Python's json module writes and reads
    // these words. They also must not reach AppendDoubleRepr, which needs a finite value.
    if (std::isnan(value)) {
        out += "NaN";
    } else if (std::isinf(value)) {
        out += value > 0 ? "Infinity" : "-Infinity";
    } else {
        AppendDoubleRepr(value, out);
    }
}

// A JSON string of printable ASCII text.
void AppendJsonString(std::string_view text, std::string& out) {
    out += '"';
    // Only the quote and the backslash are escaped; control characters would pass through as they
    // are. Channel names meet the condition because ReadCommonLine accepts only characters above
    // the blank and below 0x7F in them.
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    out += '"';
}

// Declared ahead for the same mutual recursion as in the text form, here with AppendJsonField.
void AppendJsonRecord(const uint8_t* buf, std::size_t len, const VartelRecordDesc& r, bool nested,
                      std::string& out);

// Differs from AppendField where JSON needs it: bytes become a quoted hex string, booleans are
// lower case and enumeration names are strings. A value the enumeration does not name stays a bare
// number, so a reader of the JSON can meet either type under one key.
void AppendJsonField(const uint8_t* buf, std::size_t len, const VartelFieldDesc& f,
                     std::string& out) {
    switch (f.kind) {
        case VartelFieldKind::kBytes:
            out += '"';
            AppendField(buf, len, f, out);
            out += '"';
            return;
        case VartelFieldKind::kFloat:
            AppendFloatField(buf, f, ", ", AppendJsonFloat, out);
            return;
        case VartelFieldKind::kRecord:
            AppendJsonRecord(buf + f.byte_offset, NestedLength(len, f), *f.record, true, out);
            return;
        case VartelFieldKind::kBool:
            out += RawBits(buf, len, f) != 0 ? "true" : "false";
            return;
        case VartelFieldKind::kEnum: {
            const uint64_t raw = RawBits(buf, len, f);
            for (std::size_t i = 0; i < f.enumeration->value_count; ++i) {
                if (f.enumeration->values[i].value == raw) {
                    AppendJsonString(f.enumeration->values[i].name, out);
                    return;
                }
            }
            AppendUnsigned(raw, out);
            return;
        }
        default:
            AppendField(buf, len, f, out);  // an integer: the same digits
            return;
    }
}

// The fields as `, "name": value` each (top level) or `{"name": value, ...}`.
void AppendJsonRecord(const uint8_t* buf, std::size_t len, const VartelRecordDesc& r, bool nested,
                      std::string& out) {
    AppendShownFields(
        buf, len, r, nested, ", ",
        [&](const VartelFieldDesc& f) {
            AppendJsonString(f.name, out);
            out += ": ";
            AppendJsonField(buf, len, f, out);
        },
        out);
}

// ---------------------------------------------------------------------------
// The common log line.

bool IsHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}
// The character must have passed IsHex, as nothing is checked here. Digits sort before letters in
// ASCII, and clearing bit 0x20 turns 'a' into 'A', so both give 10.
unsigned HexValue(char c) {
    return c <= '9' ? unsigned(c - '0') : unsigned((c & ~0x20) - 'A' + 10);  // either case
}
bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// vartel.candump.MAX_LINE_CHARS: longer lines, of any form, are refused
// there ("line longer than ..."), while reading; the newline counts.
constexpr std::size_t kLongestLine = 4096;

// channel points into the line that was read, so the struct is valid only as long as the input
// text. One struct serves line after line: only the first `length` bytes of data belong to the
// current frame, the rest may be left from an earlier one.
struct CommonLine {
    uint64_t seconds;
    uint32_t micros;
    std::string_view channel;
    uint32_t can_id;
    uint8_t flags;
    uint8_t length;
    uint8_t data[64];
};

// Reads `line` (its newline included) when it is in the common form and
// its time fits a signed 64-bit count of nanoseconds; false otherwise.
bool ReadCommonLine(std::string_view line, CommonLine& out) {
    // The index i moves forward only, and each step checks it against n before reading. When a
    // later step fails, `out` may already be partly filled, so its contents count only after true
    // is returned.
    std::size_t i = 0;
    const std::size_t n = line.size();
    if (n > kLongestLine) {
        return false;  // handed back, to be refused
    }
    while (i < n && (line[i] == ' ' || line[i] == '\t')) {
        ++i;
    }
    if (i >= n || line[i] != '(') {
        return false;
    }
    ++i;
    const std::size_t sec_start = i;
    uint64_t sec = 0;
    // Twelve digits cannot overflow 64 bits. A thirteenth ends the loop and then fails the test
    // for the '.', so a longer number is refused and not cut short.
    while (i < n && IsDigit(line[i]) && i - sec_start < 12) {
        sec = sec * 10 + unsigned(line[i] - '0');
        ++i;
    }
    if (i == sec_start || i >= n || line[i] != '.') {
        return false;
    }
    ++i;
    uint32_t usec = 0;
    // Exactly six digits are required, so the number is microseconds without scaling: ".000345" is
    // 345. Fewer digits meet the ')' too early, and more fail the test for it below.
    for (int k = 0; k < 6; ++k, ++i) {
        if (i >= n || !IsDigit(line[i])) {
            return false;
        }
        usec = usec * 10 + unsigned(line[i] - '0');
    }
    if (i + 1 >= n || line[i] != ')' || line[i + 1] != ' ') {
        return false;
    }
    i += 2;
    const std::size_t chan_start = i;
    // Bytes from 0x80 up are refused whether char is signed or not: as negative values they fail
    // the first comparison, as large ones the second.
    while (i < n && line[i] > ' ' && line[i] < 0x7F) {
        ++i;
    }
    if (i == chan_start || i >= n || line[i] != ' ') {
        return false;
    }
    out.channel = line.substr(chan_start, i - chan_start);
    ++i;
    // Six characters such as "123##1": a three-digit ID, two '#' and one flags digit. The length
    // test comes first so that the reads after it stay inside the line. An ID of eight digits or a
    // single '#' makes the line fail here.
    if (i + 6 > n || !IsHex(line[i]) || !IsHex(line[i + 1]) || !IsHex(line[i + 2]) ||
        line[i + 3] != '#' || line[i + 4] != '#' || !IsHex(line[i + 5])) {
        return false;
    }
    out.can_id = HexValue(line[i]) << 8 | HexValue(line[i + 1]) << 4 | HexValue(line[i + 2]);
    out.flags = static_cast<uint8_t>(HexValue(line[i + 5]));
    i += 6;
    std::size_t len = 0;
    // Takes whole pairs, up to 64 bytes. An odd last digit, or digits after the 64th byte, stay
    // unread and make the line fail in the blank check below, so data is never silently cut.
    while (i + 1 < n && IsHex(line[i]) && IsHex(line[i + 1]) && len < 64) {
        out.data[len++] = static_cast<uint8_t>(HexValue(line[i]) << 4 | HexValue(line[i + 1]));
        i += 2;
    }
    out.length = static_cast<uint8_t>(len);
    // python-can's log writer ends the line with a token R (received) or T
    // (transmitted), after blanks: the same frame.
    std::size_t blanks = i;
    while (blanks < n && IsBlank(line[blanks])) {
        ++blanks;
    }
    // The letter needs a blank before it and a blank or the line's end after it: "##1AB R" is
    // taken, "##1ABR" and "##1AB RX" are not.
    if (blanks > i && blanks < n && (line[blanks] == 'R' || line[blanks] == 'T') &&
        (blanks + 1 == n || IsBlank(line[blanks + 1]))) {
        i = blanks + 1;
    }
    for (; i < n; ++i) {
        if (!IsBlank(line[i])) {
            return false;
        }
    }
    // The nanoseconds must fit a signed 64-bit count.
    constexpr uint64_t kMaxNs = 9223372036854775807u;
    // This test comes first so that the multiplication in the next one cannot overflow. At the
    // limit of 9223372036 seconds, 854775 microseconds still fit and 854776 do not. The JSON and
    // CSV writers rely on it when they add up the timestamp unchecked.
    if (sec > kMaxNs / 1000000000u) {
        return false;
    }
    if (sec * 1000000000u > kMaxNs - uint64_t{usec} * 1000u) {
        return false;
    }
    out.seconds = sec;
    out.micros = usec;
    return true;
}

void AppendFrameText(const CommonLine& l, std::string& out) {
    static const char kHex[] = "0123456789ABCDEF";
    char id[8];
    // The masks hold the text to six characters, so with its closing zero it fits id.
    const int w = std::snprintf(id, sizeof id, "%03X##%X", l.can_id & 0x7FFu, l.flags & 0xFu);
    out.append(id, static_cast<std::size_t>(w));
    for (std::size_t i = 0; i < l.length; ++i) {
        out += kHex[l.data[i] >> 4];
        out += kHex[l.data[i] & 0xF];
    }
}

vartel_msg_t DecodeCommonLine(const CommonLine& l) {
    // Lays the line out as a raw CAN FD frame so that DecodeFrame can serve log text too. The
    // buffer starts zeroed, so data bytes after the frame's length read as 0. The line's flags
    // digit is not passed on.
    uint8_t frame[kCanFdFrameBytes] = {};
    std::memcpy(frame, &l.can_id, sizeof l.can_id);
    frame[kCanFrameLengthOffset] = l.length;
    std::memcpy(frame + kCanFrameDataOffset, l.data, l.length);
    vartel_msg_t msg;
    std::memset(&msg, 0, sizeof msg);
    DecodeFrame(frame, msg);
    return msg;
}

void AppendTextLine(const CommonLine& l, std::string& out) {
    char head[48];
    // Seconds are padded to ten digits, as many as ReadCommonLine's limit allows: 12 seconds and
    // 345 microseconds give "(0000000012.000345) ".
    const int w = std::snprintf(head, sizeof head, "(%010llu.%06u) ",
                                static_cast<unsigned long long>(l.seconds), l.micros);
    out.append(head, static_cast<std::size_t>(w));
    out.append(l.channel);
    out += ' ';
    // A frame that is not ours is still written, as its ID and data followed by the reason, so no
    // line that passed the masks drops out of the output.
    const VartelFrameVerdict verdict = CheckVartelFrame(l.can_id, l.length);
    if (verdict != VartelFrameVerdict::kOurs) {
        AppendFrameText(l, out);
        out += "  not ours: ";
        out += VartelFrameVerdictText(verdict);
    } else {
        AppendMessageText(DecodeCommonLine(l), out);
    }
    out += '\n';
}

void AppendJsonLine(const CommonLine& l, std::string& out) {
    out += "{\"timestamp_ns\": ";
    // Cannot overflow, because ReadCommonLine refused any time beyond a signed 64-bit count.
    AppendUnsigned(l.seconds * 1000000000u + uint64_t{l.micros} * 1000u, out);
    out += ", \"channel\": ";
    AppendJsonString(l.channel, out);
    const VartelFrameVerdict verdict = CheckVartelFrame(l.can_id, l.length);
    if (verdict != VartelFrameVerdict::kOurs) {
        out += ", \"frame\": \"";
        AppendFrameText(l, out);
        out += "\", \"not_ours\": ";
        AppendJsonString(VartelFrameVerdictText(verdict), out);
        out += "}\n";
        return;
    }
    const vartel_msg_t msg = DecodeCommonLine(l);
    const VartelCommandDesc* cmd = FindVartelCommand(msg.type);  // ours: in the table
    out += ", \"node\": ";
    AppendUnsigned(msg.dst_id, out);
    out += ", \"command\": ";
    AppendJsonString(cmd->name, out);
    if (cmd->tagged) {
        out += ", \"tag\": ";
        AppendUnsigned(msg.uuid, out);
    }
    // The record's fields join the same JSON object as node and command, each with ", " before it;
    // only nested records open braces of their own.
    AppendJsonRecord(msg.payload, VartelPayloadLength(*cmd), *cmd->record, false, out);
    out += "}\n";
}

// One CSV row: a cell per column, written as csv's minimal quoting does.
class CsvRow {
public:
    explicit CsvRow(const std::vector<std::string>& columns) : cells_(columns.size()) {
        for (std::size_t i = 0; i < columns.size(); ++i) {
            // emplace keeps the first entry for a name, so when a column is listed twice the first
            // one is filled and the later one stays empty.
            index_.emplace(columns[i], i);
        }
    }

    // Must run before each row: the writers append to cells, and a column the new line does not
    // fill would otherwise repeat the last line's value.
    void Clear() {
        for (std::string& c : cells_) {
            c.clear();
        }
    }

    // The cell of column `key`, nullptr when there is no such column.
    std::string* Cell(const std::string& key) {
        const auto it = index_.find(key);
        return it == index_.end() ? nullptr : &cells_[it->second];
    }

    // Quotes a cell only when it holds a comma, a quote or a line break, and doubles each quote
    // inside: a"b becomes "a""b".
    void Write(std::string& out) const {
        for (std::size_t i = 0; i < cells_.size(); ++i) {
            if (i != 0) {
                out += ',';
            }
            const std::string& c = cells_[i];
            if (c.find_first_of(",\"\r\n") == std::string::npos) {
                out += c;
                continue;
            }
            out += '"';
            for (const char ch : c) {
                if (ch == '"') {
                    out += '"';
                }
                out += ch;
            }
            out += '"';
        }
        out += '\n';
    }

private:
    std::unordered_map<std::string, std::size_t> index_;
    std::vector<std::string> cells_;
};

// flat() of a record's fields into `row`; false when a key has no column.
bool CsvRecord(const uint8_t* buf, std::size_t len, const VartelRecordDesc& r,
               const std::string& prefix, CsvRow& row) {
    // Nested fields get dotted keys: field y in record x goes to column "x.y". A missing column
    // returns false, which stops the walk and passes up through every level. Cells filled before
    // that stay filled, so the caller must not write the row then.
    return ForEachShownField(buf, len, r, [&](const VartelFieldDesc& f) {
        const std::string key = prefix + f.name;
        if (f.kind == VartelFieldKind::kRecord) {
            return CsvRecord(buf + f.byte_offset, NestedLength(len, f), *f.record, key + ".", row);
        }
        std::string* cell = row.Cell(key);
        if (cell == nullptr) {
            return false;
        }
        // The two float forms differ: array elements are written as shortest singles, so 1 gives
        // "1", while a lone float is written as a Python float, "1.0".
        if (f.kind == VartelFieldKind::kFloat && f.count > 1) {  // "a b c", each as text
            AppendFloatElements(buf, f, " ", AppendSingleText, *cell);
        } else if (f.kind == VartelFieldKind::kFloat) {  // str() of the float
            const double v = FloatElement(buf, f, 0);
            if (std::isfinite(v)) {
                AppendDoubleRepr(v, *cell);
            } else {
                AppendNonFinite(v, *cell);
            }
        } else {
            AppendField(buf, len, f, *cell);  // the same text as str() of the value
        }
        return true;
    });
}

bool SetCsvCell(CsvRow& row, const std::string& key, std::string_view value) {
    std::string* cell = row.Cell(key);
    if (cell == nullptr) {
        return false;
    }
    cell->assign(value);
    return true;
}

bool SetCsvNumber(CsvRow& row, const std::string& key, uint64_t value) {
    std::string* cell = row.Cell(key);
    if (cell == nullptr) {
        return false;
    }
    // Appends where SetCsvCell replaces, so the cell must be empty, as it is after Clear.
    AppendUnsigned(value, *cell);
    return true;
}

// Adds a whole row or nothing. Once a key has no column, ok stays false, `out` is left as it was
// and the caller hands the line back. The columns of a decoded frame and of one that is not ours
// differ, and those that do not apply stay empty.
bool AppendCsvLine(const CommonLine& l, CsvRow& row, std::string& out) {
    row.Clear();
    bool ok =
        SetCsvNumber(row, "timestamp_ns", l.seconds * 1000000000u + uint64_t{l.micros} * 1000u) &&
        SetCsvCell(row, "channel", l.channel);
    const VartelFrameVerdict verdict = CheckVartelFrame(l.can_id, l.length);
    if (verdict != VartelFrameVerdict::kOurs) {
        std::string frame;
        AppendFrameText(l, frame);
        ok = ok && SetCsvCell(row, "frame", frame) &&
             SetCsvCell(row, "not_ours", VartelFrameVerdictText(verdict));
    } else {
        const vartel_msg_t msg = DecodeCommonLine(l);
        const VartelCommandDesc* cmd = FindVartelCommand(msg.type);  // ours: in the table
        ok = ok && SetCsvNumber(row, "node", msg.dst_id) && SetCsvCell(row, "command", cmd->name) &&
             (!cmd->tagged || SetCsvNumber(row, "tag", msg.uuid)) &&
             CsvRecord(msg.payload, VartelPayloadLength(*cmd), *cmd->record, "", row);
    }
    if (ok) {
        row.Write(out);
    }
    return ok;
}

}  // namespace

void AppendSingleText(double value, std::string& out) {
    if (!std::isfinite(value)) {
        AppendNonFinite(value, out);
        return;
    }
    char buf[40];
    out.append(buf, ShortestSingle(value, buf));
}

// The value must be finite, since the layout is built around the exponent that only a finite
// number has; the callers here write NaN and infinities themselves.
void AppendDoubleRepr(double value, std::string& out) {
    // The shortest digits, then Python's layout of them: positional from
    // 1e-4 up to 1e16 (with ".0" after a whole number), else d.ddde+XX.
    char buf[40];
    const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
    std::size_t i = 0;
    if (sci[0] == '-') {
        out += '-';
        i = 1;
    }
    const std::size_t e = sci.find('e');
    std::string digits;
    for (std::size_t k = i; k < e; ++k) {
        if (sci[k] != '.') {
            digits += sci[k];
        }
    }
    int exp10 = 0;
    // from_chars does not accept a leading '+', so that sign is stepped over; a '-' is left for it
    // to read.
    std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp10);
    // decpt is how many digits stand before the decimal point. 1234.5 comes as 1.2345e+03, so the
    // digits are 12345 and decpt is 4: "1234", ".", "5".
    const int decpt = exp10 + 1;
    const int n = static_cast<int>(digits.size());
    // 0.0001 has decpt -3 and stays positional, 0.00001 has -4 and becomes "1e-05"; 1e15 has 16
    // and is written out with ".0", 1e16 has 17 and becomes "1e+16".
    if (decpt <= -4 || decpt > 16) {
        out += digits[0];
        if (n > 1) {
            out += '.';
            out.append(digits, 1, std::string::npos);
        }
        char tail[8];
        const int w = std::snprintf(tail, sizeof tail, "e%c%02d", exp10 < 0 ? '-' : '+',
                                    exp10 < 0 ? -exp10 : exp10);
        out.append(tail, static_cast<std::size_t>(w));
    } else if (decpt <= 0) {
        // 0.05 has the digit 5 and decpt -1, so one zero goes between "0." and the digit.
        out += "0.";
        out.append(static_cast<std::size_t>(-decpt), '0');
        out += digits;
    } else if (decpt >= n) {
        out += digits;
        out.append(static_cast<std::size_t>(decpt - n), '0');
        out += ".0";
    } else {
        out.append(digits, 0, static_cast<std::size_t>(decpt));
        out += '.';
        out.append(digits, static_cast<std::size_t>(decpt), std::string::npos);
    }
}

double SingleFieldValue(float value) {
    // The float 0.1f widens to 0.10000000149011612; its shortest text is "0.1", and reading that
    // back gives the double 0.1, which still rounds to the same single.
    const double wide = value;
    if (!std::isfinite(wide)) {
        return wide;
    }
    char buf[40];
    const std::size_t n = ShortestSingle(wide, buf);
    double back = 0;
    std::from_chars(buf, buf + n, back);
    return back;
}

void AppendMessageText(const vartel_msg_t& msg, std::string& out) {
    // A type the table does not know is written as "type" and its number, with no tag or fields,
    // as there is no record to read the payload by.
    const VartelCommandDesc* cmd = FindVartelCommand(msg.type);
    char head[48];
    int w = 0;
    if (cmd != nullptr) {
        w = std::snprintf(head, sizeof head, "%2d %-19s", msg.dst_id, cmd->name);
    } else {
        char name[16];
        std::snprintf(name, sizeof name, "type%d", static_cast<int>(msg.type));
        w = std::snprintf(head, sizeof head, "%2d %-19s", msg.dst_id, name);
    }
    out.append(head, static_cast<std::size_t>(w));
    if (cmd != nullptr) {
        if (cmd->tagged) {
            out += " tag=";
            AppendUnsigned(msg.uuid, out);
        }
        AppendRecord(msg.payload, VartelPayloadLength(*cmd), *cmd->record, false, out);
    }
    while (!out.empty() && out.back() == ' ') {  // the name's padding, with nothing after it
        out.pop_back();
    }
}

LogTextResult DecodeLogText(std::string_view input, uint64_t type_mask, uint32_t node_mask,
                            LogTextForm form, const std::vector<std::string>& columns) {
    LogTextResult result;
    CsvRow row(columns);
    // Only a first guess at the output size, to save reallocations; the text grows past it when
    // needed.
    result.text.reserve(input.size() + input.size() / 2);
    CommonLine line;
    std::size_t begin = 0;
    while (begin < input.size()) {
        const std::size_t nl = input.find('\n', begin);
        // The end takes in the newline, so the recorded ranges join without gaps. A last line
        // without a newline ends with the input.
        const std::size_t end = nl == std::string_view::npos ? input.size() : nl + 1;
        const std::string_view text = input.substr(begin, end - begin);
        if (ReadCommonLine(text, line)) {
            const uint32_t type = vartel_id::TypeOf(line.can_id);
            const uint32_t node = vartel_id::NodeOf(line.can_id);
            // The masks test the ID's bits before the writers ask whether the frame is ours, so
            // foreign frames are filtered by them as well. A line that does not pass is dropped,
            // not recorded in others.
            const bool passes = (type_mask >> type & 1u) != 0 && (node_mask >> node & 1u) != 0;
            if (passes && form == LogTextForm::kJson) {
                AppendJsonLine(line, result.text);
            } else if (passes && form == LogTextForm::kCsv) {
                if (!AppendCsvLine(line, row, result.text)) {
                    // AppendCsvLine added nothing, so the size of the text is still the place in
                    // the output where this line belongs.
                    result.others.push_back({result.text.size(), result.lines, begin, end});
                }
            } else if (passes) {
                AppendTextLine(line, result.text);
            }
        } else {
            // A line in another form is recorded whatever the masks say, since its ID was not
            // read. Its entry holds the output size so far, its line number from 0 and its byte
            // range; if the second of three lines is such a line, its number is 1.
            result.others.push_back({result.text.size(), result.lines, begin, end});
        }
        // Counts dropped and recorded lines too, so the numbers in others match the input, and at
        // the end this is the number of lines read.
        ++result.lines;
        begin = end;
    }
    return result;
}
