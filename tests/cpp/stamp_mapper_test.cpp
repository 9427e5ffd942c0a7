// StampMapper on made-up clocks: frames stamped by a system clock that is
// set while they wait in the socket, read in batches, must map back to the
// steady time they arrived at, or at worst to their batch's read time
// (never before the arrival, never after the read).
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "bus/frame_reader.h"

namespace {

constexpr int64_t kMs = 1000000;
constexpr int64_t kHourNs = 3600 * 1000 * kMs;
// Steady times as on a machine up for two hours; the mapper starts there.
constexpr int64_t kBootNs = 2 * kHourNs;
constexpr int64_t kOffsetNs = 1700000000LL * 1000 * kMs;  // system minus steady

// The system clock: the steady clock plus an offset that each set changes.
struct Clock {
    struct Set {
        int64_t at_ms;  // steady, after kBootNs
        int64_t by_ns;  // the step
    };
    std::vector<Set> sets;

    int64_t OffsetAt(int64_t steady_ns) const {
        int64_t offset = kOffsetNs;
        for (const Set& s : sets) {
            if (steady_ns >= kBootNs + s.at_ms * kMs) {
                offset += s.by_ns;
            }
        }
        return offset;
    }
    int64_t System(int64_t steady_ns) const { return steady_ns + OffsetAt(steady_ns); }
};

struct Frame {
    double arrival_ms;
    bool exact;  // else anywhere from its arrival to the read
};

// A batch read at `at_ms` (its frames queued in arrival order), or the
// clock watch seen at `at_ms` (no frames).
struct Event {
    double at_ms;
    bool watch;
    bool drained;
    std::vector<Frame> frames;
};

int64_t Ns(double ms) { return kBootNs + static_cast<int64_t>(ms * kMs); }

Event Watch(double at_ms) { return {at_ms, true, false, {}}; }
Event Batch(double at_ms, std::vector<Frame> frames, bool drained = true) {
    return {at_ms, false, drained, std::move(frames)};
}

struct Scenario {
    const char* what;
    std::vector<Clock::Set> sets;
    std::vector<Event> events;
};

TEST(StampMapper, EachFrameMapsByTheOffsetOfItsStamp) {
    const Scenario scenarios[] = {
        {"no set", {}, {Batch(10, {{9.0, true}, {9.5, true}})}},
        {"set forward while frames wait, the watch seen first",
         {{15, kHourNs}},
         {Batch(5, {{4, true}}), Watch(16), Batch(20, {{14, true}, {17, true}, {18, true}}),
          Batch(30, {{29, true}})}},
        {"set back while frames wait, the watch seen first",
         {{15, -kHourNs}},
         {Batch(5, {{4, true}}), Watch(16), Batch(20, {{14, true}, {17, true}, {18, true}}),
          Batch(30, {{29, true}})}},
        {"set forward, seen by the batch's clocks before the watch",
         {{15, kHourNs}},
         {Batch(5, {{4, true}}), Batch(20, {{14, true}, {17, true}}), Watch(21),
          Batch(30, {{29, true}})}},
        {"set back, seen by the batch's clocks before the watch",
         {{15, -kHourNs}},
         {Batch(5, {{4, true}}), Batch(20, {{14, true}, {17, true}}), Watch(21),
          Batch(30, {{29, true}})}},
        {"set back, the frames from before it over several batches",
         {{15, -kHourNs}},
         {Batch(5, {{4, true}}), Watch(16), Batch(20, {{12, true}, {13, true}}, false),
          Batch(21, {{14, true}, {17, true}}, false), Batch(22, {{18, true}}),
          Batch(30, {{29, true}})}},
        {"set forward and back every 20 ms",
         {{15, kHourNs}, {35, -kHourNs}, {55, kHourNs}, {75, -kHourNs}},
         {Batch(5, {{4, true}}), Watch(16), Batch(20, {{14, true}, {19, true}}),
          Batch(36, {{34, true}, {35.5, true}}), Watch(37), Batch(56, {{54, true}}), Watch(57),
          Batch(60, {{56.5, true}}), Batch(76, {{74, true}, {75.5, true}})}},
        {"two sets before the watch is seen",
         {{15, kHourNs}, {17, 2 * kHourNs}},
         {Batch(5, {{4, true}}), Watch(18), Batch(20, {{14, true}, {16, false}, {19, true}}),
          Batch(30, {{29, true}})}},
        {"an idle bus, set back, then a frame",
         {{10000, -kHourNs}},
         {Watch(10001), Batch(10003, {{10002, false}}), Batch(10010, {{10009, true}})}},
        {"an idle bus, a frame, then a set forward",
         {{10000, kHourNs}},
         {Watch(10001), Batch(10002, {{9999, false}}), Batch(10010, {{10009, true}})}},
    };
    for (const Scenario& s : scenarios) {
        Clock clock{s.sets};
        StampMapper mapper;
        mapper.Reset(clock.System(kBootNs), kBootNs);
        mapper.set_watched(true);
        for (const Event& e : s.events) {
            const int64_t at = Ns(e.at_ms);
            if (e.watch) {
                mapper.Refresh(clock.System(at), at);
                continue;
            }
            // As FrameReader::ReadMapped: the clocks only when a stamp or a
            // set calls for them.
            bool clocks = mapper.clocks_wanted();
            for (const Frame& f : e.frames) {
                clocks = clocks || !mapper.Plausible(clock.System(Ns(f.arrival_ms)));
            }
            if (!clocks) {
                mapper.BeginBatchUnclocked();
            } else if (mapper.BeginBatch(clock.System(at), at)) {
                mapper.Refresh(clock.System(at), at);
            }
            for (const Frame& f : e.frames) {
                const int64_t arrival = Ns(f.arrival_ms);
                const int64_t mapped = mapper.Map(clock.System(arrival));
                if (f.exact) {
                    EXPECT_EQ(mapped, arrival)
                        << s.what << ": frame of " << f.arrival_ms << " ms, off by "
                        << (mapped - arrival) / kMs << " ms";
                } else {
                    EXPECT_GE(mapped, arrival) << s.what << ": frame of " << f.arrival_ms;
                    EXPECT_LE(mapped, at) << s.what << ": frame of " << f.arrival_ms;
                }
            }
            mapper.EndBatch(e.drained);
        }
    }
}

// Reading two clocks one after the other errs by the time between; a frame
// that arrived just before the read still maps no later than the read, and
// a batch whose clocks show the offset kept too low has it read again.
TEST(StampMapper, AMappedTimeIsNeverAfterTheRead) {
    Clock clock;
    StampMapper mapper;
    const int64_t late_reading = kMs / 2;
    mapper.Reset(clock.System(kBootNs), kBootNs + late_reading);
    EXPECT_TRUE(mapper.clocks_wanted()) << "no watch: every batch reads the clocks";
    const int64_t read = Ns(10);
    EXPECT_TRUE(mapper.BeginBatch(clock.System(read), read)) << "the offset kept is too low";
    EXPECT_EQ(mapper.Map(clock.System(read - kMs / 10)), read);
    EXPECT_EQ(mapper.Map(clock.System(read - 2 * kMs)), read - 2 * kMs + late_reading);
    mapper.EndBatch(true);
}

// Steady, system, steady readings as a preempted reader takes them: each
// try is the steady times of its three readings (us after `base`).
struct Tries {
    struct Try {
        double before_us, system_us, after_us;
    };
    int64_t base;
    std::vector<Try> tries;
    std::size_t steady_reads = 0;
    std::size_t system_reads = 0;

    static int64_t Us(double us) { return static_cast<int64_t>(us * 1000); }
    int64_t Steady() {
        const Try& t = tries.at(steady_reads / 2);
        return base + Us(steady_reads++ % 2 == 0 ? t.before_us : t.after_us);
    }
    int64_t System(const Clock& clock) {
        return clock.System(base + Us(tries.at(system_reads++).system_us));
    }
};

// The offset taken from readings preempted between them (as under load on a
// kernel that traps each clock read) must not map a frame that arrived just
// before its batch's read to a time after that read, with the watch on
// (batches that read no clock: then within half a tight offset's error of
// the arrival) or not (from the arrival to the read).
TEST(StampMapper, AnOffsetReadPreemptedMapsNoFrameAfterItsRead) {
    struct Case {
        const char* what;
        std::vector<Tries::Try> tries;  // at the start, and again where asked
    };
    const Case cases[] = {
        {"preempted after the system reading, every try",
         {{0, 1, 1000},
          {1000, 1001, 2000},
          {2000, 2001, 3000},
          {3000, 3001, 4000},
          {4000, 4001, 5000}}},
        {"preempted before the system reading, every try",
         {{0, 999, 1000},
          {1000, 1999, 2000},
          {2000, 2999, 3000},
          {3000, 3999, 4000},
          {4000, 4999, 5000}}},
        {"slow readings, not preempted",
         {{0, 5, 30}, {30, 35, 60}, {60, 65, 90}, {90, 95, 120}, {120, 125, 150}}},
        {"the first try preempted, the second tight", {{0, 1, 900}, {900, 901, 905}}},
    };
    for (const Case& c : cases) {
        for (bool watched : {true, false}) {
            Clock clock;
            StampMapper mapper;
            Tries start{kBootNs, c.tries};
            int64_t system_ns = 0;
            int64_t steady_ns = 0;
            const int64_t gap =
                StampMapper::ReadClocksOf([&] { return start.System(clock); },
                                          [&] { return start.Steady(); }, system_ns, steady_ns);
            mapper.Reset(system_ns, steady_ns, gap);
            mapper.set_watched(watched);
            // Batches 10 ms apart, each with a frame of 1 us before its read.
            for (int batch = 1; batch <= 3; ++batch) {
                const int64_t read = Ns(10 * batch);
                const int64_t arrival = read - 1000;
                const int64_t stamp = clock.System(arrival);
                const bool unclocked = !mapper.clocks_wanted() && mapper.Plausible(stamp);
                if (unclocked) {
                    mapper.BeginBatchUnclocked();
                } else if (mapper.BeginBatch(clock.System(read), read)) {
                    Tries again{read, c.tries};
                    const int64_t again_gap = StampMapper::ReadClocksOf(
                        [&] { return again.System(clock); }, [&] { return again.Steady(); },
                        system_ns, steady_ns);
                    mapper.Refresh(system_ns, steady_ns, again_gap);
                }
                const int64_t mapped = mapper.Map(stamp);
                const char* how = unclocked ? ", no clock read" : ", clocks read";
                // With the clocks read, from the arrival to the read; with
                // none, within half a tight offset's error of the arrival.
                const int64_t half = StampMapper::kLooseGapNs / 2;
                EXPECT_GE(mapped, unclocked ? arrival - half : arrival)
                    << c.what << how << ": batch " << batch;
                EXPECT_LE(mapped, unclocked ? arrival + half : read)
                    << c.what << how << ": batch " << batch << ", " << (mapped - read)
                    << " ns after the read";
                if (unclocked) {
                    EXPECT_LE(mapper.offset_error_ns(), StampMapper::kLooseGapNs) << c.what;
                }
                mapper.EndBatch(true);
            }
        }
    }
}

}  // namespace
