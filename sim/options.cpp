/*
 * Turns the command line into a filled SimOptions, or into an exception that says which argument
 * was refused. getopt_long walks argv, and a switch hands each argument to a small parser that
 * checks the whole text and its range before converting it. Those parsers report trouble by
 * throwing std::invalid_argument through Bad, so the switch needs no error paths of its own.
 * ParseOptions wraps this for a program's main: it turns exceptions into text on stderr and a
 * return code. Results go straight into the caller's struct, so settings that no argument mentions
 * keep the values they had on entry.
 */
#include "options.h"

#include <getopt.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace vsim {
namespace {

// The defaults in parentheses are plain text and are not read from the option structs, so changing
// a default means editing both places. A new option needs a line here, a row in kLongOptions, a
// case in the switch and, if it has no short letter, a value in LongOnly.
const char kUsage[] =
    "usage: vartel-sim [options]\n"
    "Plays simulated nodes on a SocketCAN interface until SIGINT/SIGTERM/SIGHUP.\n"
    "\n"
    "  -i, --interface NAME     CAN interface (can0)\n"
    "  -n, --nodes LIST         node ids 0-30, e.g. 1-4,7 (1)\n"
    "      --seed N             seed of every random choice (1)\n"
    "      --status-period-ms MS  motor status period while moving (50)\n"
    "      --pressure-ms MS     pressure reading period, 0 = off (1000)\n"
    "      --temp-hum-ms MS     temperature/humidity period, 0 = off (2000)\n"
    "      --load-cell-ms MS    load cell period, 0 = off (500)\n"
    "      --door-ms MS         mean time between door/button changes, 0 = off (4000)\n"
    "      --input-toggle-ms MS GPIO pin 31 toggles with this period, 0 = off (0)\n"
    "      --audio-ms MS        unsolicited audio stream period, 0 = off (0)\n"
    "      --audio-blocks N     blocks of 16 magnitudes per stream, 1-64 (4)\n"
    "      --sensors-off        no periodic readings, door or input changes\n"
    "      --reboot-ms MS       time a node stays offline after REBOOT (300)\n"
    "      --firmware X.Y.Z     firmware running at start (1.0.0)\n"
    "      --park X,Y,Z         FIXED_XYZ targets of steppers 0-2, rev (0,0,0)\n"
    "      --home-distance REV  start distance to each limit switch (0.5)\n"
    "      --drop-in SHARE      fault: share of received frames ignored (0)\n"
    "      --drop-out SHARE     fault: share of node frames not sent (0)\n"
    "      --delay SHARE        fault: share of node frames delayed (0)\n"
    "      --delay-ms MS        fault: delay of those frames (20)\n"
    "      --silent LIST        fault: nodes that never send anything\n"
    "      --nack-block SEQ     fault: refuse bootloader block SEQ once per node\n"
    "      --silence-at-block SEQ  fault: a node goes silent once it takes block SEQ (off)\n"
    "      --silence-ms MS      fault: for that long (3000)\n"
    "      --log-level LEVEL    trace, debug, info, warn, error or off (info)\n"
    "  -h, --help               this text\n";

// Return values for options without a short letter. They start at 256, above every value an
// unsigned char can hold, so none can collide with 'i', 'n', 'h' or the '?' that getopt_long
// returns for an error.
enum LongOnly {
    kSeed = 256,
    kStatusPeriod,
    kPressure,
    kTempHum,
    kLoadCell,
    kDoor,
    kInputToggle,
    kAudio,
    kAudioBlocks,
    kSensorsOff,
    kReboot,
    kFirmware,
    kPark,
    kHomeDistance,
    kDropIn,
    kDropOut,
    kDelay,
    kDelayMs,
    kSilent,
    kNackBlock,
    kSilenceAtBlock,
    kSilenceMs,
    kLogLevel,
};

// The null third field makes getopt_long return the fourth one, which is what the switch tests.
// getopt_long also accepts an unambiguous beginning of a long name, so a new name can make a short
// form that used to work ambiguous. An exact match wins, which keeps --delay usable next to
// --delay-ms. The row of zeros ends the table and must stay last.
const option kLongOptions[] = {
    {"interface", required_argument, nullptr, 'i'},
    {"nodes", required_argument, nullptr, 'n'},
    {"seed", required_argument, nullptr, kSeed},
    {"status-period-ms", required_argument, nullptr, kStatusPeriod},
    {"pressure-ms", required_argument, nullptr, kPressure},
    {"temp-hum-ms", required_argument, nullptr, kTempHum},
    {"load-cell-ms", required_argument, nullptr, kLoadCell},
    {"door-ms", required_argument, nullptr, kDoor},
    {"input-toggle-ms", required_argument, nullptr, kInputToggle},
    {"audio-ms", required_argument, nullptr, kAudio},
    {"audio-blocks", required_argument, nullptr, kAudioBlocks},
    {"sensors-off", no_argument, nullptr, kSensorsOff},
    {"reboot-ms", required_argument, nullptr, kReboot},
    {"firmware", required_argument, nullptr, kFirmware},
    {"park", required_argument, nullptr, kPark},
    {"home-distance", required_argument, nullptr, kHomeDistance},
    {"drop-in", required_argument, nullptr, kDropIn},
    {"drop-out", required_argument, nullptr, kDropOut},
    {"delay", required_argument, nullptr, kDelay},
    {"delay-ms", required_argument, nullptr, kDelayMs},
    {"silent", required_argument, nullptr, kSilent},
    {"nack-block", required_argument, nullptr, kNackBlock},
    {"silence-at-block", required_argument, nullptr, kSilenceAtBlock},
    {"silence-ms", required_argument, nullptr, kSilenceMs},
    {"log-level", required_argument, nullptr, kLogLevel},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

[[noreturn]] void Bad(const std::string& what) { throw std::invalid_argument(what); }

// Accepts a decimal number only if it fills the whole text and lies in lo..hi, both included.
// "12x" fails because end stops at 'x', and an empty text fails because end never moves from text.
// The parameter what is the name that opens the error message.
long ParseLong(const char* text, long lo, long hi, const char* what) {
    char* end = nullptr;
    // strtol sets errno on overflow but never clears it, so an old error would otherwise make a
    // good number look bad.
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < lo || v > hi) {
        Bad(std::string(what) + ": '" + text + "' is not a number in " + std::to_string(lo) + ".." +
            std::to_string(hi));
    }
    return v;
}

double ParseDouble(const char* text, const char* what) {
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    // strtod also reads "inf" and "nan", and returns an infinity for numbers too large for a
    // double. The isfinite test refuses all of these, so callers only have to check ranges.
    if (end == text || *end != '\0' || !std::isfinite(v)) {
        Bad(std::string(what) + ": '" + text + "' is not a number");
    }
    return v;
}

double ParseShare(const char* text, const char* what) {
    const double v = ParseDouble(text, what);
    // A NaN would slip through both comparisons, but ParseDouble has already refused it. Both ends
    // are allowed: 0 stands for no frames and 1 for all of them.
    if (v < 0.0 || v > 1.0) {
        Bad(std::string(what) + ": a share is 0..1");
    }
    return v;
}

int64_t ParseMs(const char* text, const char* what) {
    // Milliseconds in, nanoseconds out. The range is 0 to 3600000 ms, one hour, and 0 has to stay
    // valid because the usage text gives it the meaning "off" for several periods. Negative times
    // never get past ParseLong.
    return ParseLong(text, 0, 3600L * 1000, what) * kNsPerMs;
}

// "1-4,7" -> 1 2 3 4 7 (ids 0-30).
std::vector<uint8_t> ParseIdList(const std::string& text) {
    std::vector<uint8_t> ids;
    std::stringstream ss(text);
    std::string item;
    // Items are handled one by one, so a bad item throws even after good ones. An empty item, as
    // in "1,,2", is refused by ParseLong, while a comma at the very end adds no item. Order and
    // duplicates are kept: "3,1-3" gives 3 1 2 3.
    while (std::getline(ss, item, ',')) {
        const std::size_t dash = item.find('-');
        const std::string a = item.substr(0, dash);
        // A single id is treated as a range from itself to itself. Only the first dash splits, so
        // "1-4-5" leaves "4-5" as the upper end, which ParseLong refuses.
        const std::string b = dash == std::string::npos ? a : item.substr(dash + 1);
        const long lo = ParseLong(a.c_str(), 0, 30, "node id");
        // Using lo as the lower limit refuses reversed ranges: for "4-1" the second number must
        // lie in 4..30. The limit of 30 also keeps the cast to uint8_t below from losing anything.
        const long hi = ParseLong(b.c_str(), lo, 30, "node id");
        for (long id = lo; id <= hi; ++id) {
            ids.push_back(static_cast<uint8_t>(id));
        }
    }
    // Reached with no ids when the text itself is empty, since getline then yields no item at all.
    if (ids.empty()) {
        Bad("empty node list");
    }
    return ids;
}

// Reads exactly count numbers separated by commas, or throws.
std::vector<double> ParseNumbers(const std::string& text, std::size_t count, const char* what) {
    std::vector<double> values;
    std::stringstream ss(text);
    std::string item;
    // The last expected value is read up to a newline instead of a comma, so surplus values end up
    // inside it and fail as a number. With count 3, "1,2,3,4" gives the items "1", "2" and "3,4",
    // and the third is refused. Too few values are caught by the size check after the loop.
    while (std::getline(ss, item, values.size() + 1 < count ? ',' : '\n')) {
        values.push_back(ParseDouble(item.c_str(), what));
    }
    if (values.size() != count) {
        Bad(std::string(what) + ": wants " + std::to_string(count) + " values");
    }
    return values;
}

// An option getopt does not know (it has said so on stderr unless opterr
// is 0).
struct UnknownOption : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

}  // namespace

// Arguments take effect from left to right, so when a setting is given twice the later one wins.
// If an exception is thrown, whatever was parsed before it is already stored in o, so a caller
// that catches it must not take o as unchanged.
int ParseOptionsOrThrow(int argc, char** argv, SimOptions& o) {
    NodeOptions& n = o.node;
    optind = 0;  // glibc: start over (a second parse in one process)
    {
        int c;
        while ((c = getopt_long(argc, argv, "i:n:h", kLongOptions, nullptr)) != -1) {
            switch (c) {
                case 'i':
                    o.interface = optarg;
                    break;
                case 'n':
                    o.nodes = ParseIdList(optarg);
                    break;
                case kSeed:
                    o.seed = static_cast<uint64_t>(ParseLong(optarg, 0, 0x7FFFFFFF, "--seed"));
                    break;
                case kStatusPeriod:
                    n.status_period_ns = ParseMs(optarg, "--status-period-ms");
                    break;
                case kPressure:
                    n.pressure_period_ns = ParseMs(optarg, "--pressure-ms");
                    break;
                case kTempHum:
                    n.temp_hum_period_ns = ParseMs(optarg, "--temp-hum-ms");
                    break;
                case kLoadCell:
                    n.load_cell_period_ns = ParseMs(optarg, "--load-cell-ms");
                    break;
                case kDoor:
                    n.door_mean_interval_ns = ParseMs(optarg, "--door-ms");
                    break;
                case kInputToggle:
                    n.input_toggle_period_ns = ParseMs(optarg, "--input-toggle-ms");
                    break;
                case kAudio:
                    n.audio_period_ns = ParseMs(optarg, "--audio-ms");
                    break;
                case kAudioBlocks:
                    n.audio_blocks =
                        static_cast<unsigned>(ParseLong(optarg, 1, 64, "--audio-blocks"));
                    break;
                case kSensorsOff:
                    // This clears only what has been set so far: "--sensors-off --pressure-ms 500"
                    // leaves pressure readings running, while the reverse order turns them off.
                    // The audio stream is not touched.
                    n.pressure_period_ns = n.temp_hum_period_ns = n.load_cell_period_ns = 0;
                    n.door_mean_interval_ns = n.input_toggle_period_ns = 0;
                    break;
                case kReboot:
                    n.reboot_ns = ParseMs(optarg, "--reboot-ms");
                    break;
                case kFirmware: {
                    unsigned a, b, d;
                    char tail;
                    // The extra %c catches trailing text: "1.2.3" converts three fields, while
                    // "1.2.3b" converts four and is refused. The count is tested first, so a, b
                    // and d are read only once sscanf has filled them. A part above 255 would not
                    // fit the uint8_t fields.
                    if (std::sscanf(optarg, "%u.%u.%u%c", &a, &b, &d, &tail) != 3 || a > 255 ||
                        b > 255 || d > 255) {
                        Bad("--firmware wants X.Y.Z with parts 0-255");
                    }
                    n.firmware = FirmwareVersion{static_cast<uint8_t>(a), static_cast<uint8_t>(b),
                                                 static_cast<uint8_t>(d)};
                    break;
                }
                case kPark: {
                    // ParseNumbers returns exactly three values or throws, so the fixed loop
                    // cannot run past the end of v.
                    const std::vector<double> v = ParseNumbers(optarg, 3, "--park");
                    for (std::size_t i = 0; i < 3; ++i) {
                        n.park_rev[i] = v[i];
                    }
                    break;
                }
                case kHomeDistance:
                    n.home_distance_rev = ParseDouble(optarg, "--home-distance");
                    if (n.home_distance_rev < 0.0) {
                        Bad("--home-distance must be >= 0");
                    }
                    break;
                case kDropIn:
                    o.faults.drop_in_share = ParseShare(optarg, "--drop-in");
                    break;
                case kDropOut:
                    o.faults.drop_out_share = ParseShare(optarg, "--drop-out");
                    break;
                case kDelay:
                    o.faults.delay_share = ParseShare(optarg, "--delay");
                    break;
                case kDelayMs:
                    o.faults.delay_ns = ParseMs(optarg, "--delay-ms");
                    break;
                case kSilent: {
                    const std::vector<uint8_t> ids = ParseIdList(optarg);
                    // Ids are added to those already there, so a repeated --silent extends the
                    // list, whereas a repeated --nodes replaces it.
                    o.faults.silent.insert(ids.begin(), ids.end());
                    break;
                }
                case kNackBlock:
                    n.nack_block = static_cast<int>(ParseLong(optarg, 0, 65535, "--nack-block"));
                    break;
                case kSilenceAtBlock:
                    o.faults.silence_at_block =
                        static_cast<int>(ParseLong(optarg, 0, 65535, "--silence-at-block"));
                    break;
                case kSilenceMs:
                    o.faults.silence_ns = ParseMs(optarg, "--silence-ms");
                    break;
                case kLogLevel: {
                    static const char* const kLevels[] = {"trace",   "debug", "info",     "warn",
                                                          "warning", "error", "critical", "off"};
                    const std::string level = optarg;
                    // The comparison is exact, including case, so "INFO" is refused. The level is
                    // stored as text and not converted here.
                    if (std::find(std::begin(kLevels), std::end(kLevels), level) ==
                        std::end(kLevels)) {
                        Bad("--log-level: '" + level +
                            "' is not trace, debug, info, warn, error or off");
                    }
                    o.log_level = level;
                    break;
                }
                case 'h':
                    std::fputs(kUsage, stdout);
                    // Returns at once, so arguments after --help are not looked at, while a bad
                    // one before it has already thrown.
                    return 2;
                default:
                    throw UnknownOption(std::string("unknown option '") + argv[optind - 1] + "'");
            }
        }
        // glibc's getopt_long normally moves arguments that are not options to the end of argv, so
        // after the loop optind points at the first of them. The program takes none, and a stray
        // word is refused instead of ignored.
        if (optind < argc) {
            Bad(std::string("unexpected argument '") + argv[optind] + "'");
        }
    }
    return 0;
}

int ParseOptions(int argc, char** argv, SimOptions& o) {
    try {
        return ParseOptionsOrThrow(argc, argv, o);
    } catch (const UnknownOption&) {
        std::fputs(kUsage, stderr);
        return 1;
    } catch (const std::invalid_argument& e) {
        std::fprintf(stderr, "vartel-sim: %s\n", e.what());
        return 1;
    }
}

}  // namespace vsim
