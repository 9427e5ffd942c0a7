"""The monitor's fleet model without a terminal or a bus: what it counts, which
fields it highlights as changed, what the node table says of a node, and
the message pane's order and filters; and the pace of a replay.
(test_monitor.py drives the whole program in a terminal.)"""
from __future__ import annotations

import collections
import curses
import os
import re
import threading

import pytest

from vartel import protocol, wire
from vartel.cli.monitor import busload, model, sources
from vartel.cli.monitor.screen import Monitor
from vartel.io import candump

Frame = collections.namedtuple("Frame", "timestamp_ns can_id data flags", defaults=(0,))
T0_NS = 1700000000000000000


def frame(name, node, ts_ns=T0_NS, **values):
    """The frame a node sends: `name` with `values` (the rest zero)."""
    can_id, data = protocol.encode(protocol.message_from_fields(name, node=node, **values), node)
    return Frame(ts_ns, can_id, data)


def shown(row, now):
    """{field: highlighted?} of a row as the screen draws it at `now`."""
    items = row.decoded(now)
    hot = row.highlighted(now)
    return {k: k in hot for k, _ in items}


def fed(*frames):
    fleet = model.Fleet()
    fleet.feed(list(frames))
    return fleet


# ---------------------------------------------------------------------------
# Changes

PRESSURE = dict(instance=0, pressure=1000)
CHANGES = [
    # (previous frame's values or None, this frame's, the fields highlighted)
    pytest.param(None, PRESSURE, set(), id="a new row changes nothing"),
    pytest.param(PRESSURE, PRESSURE, set(), id="the same frame again"),
    pytest.param(PRESSURE, dict(PRESSURE, pressure=1001), {"pressure"}, id="one field"),
    pytest.param(PRESSURE, dict(instance=1, pressure=7), {"instance", "pressure"},
                 id="both fields"),
]


@pytest.mark.parametrize("before, after, changed", CHANGES)
def test_only_a_field_that_differs_from_the_rows_previous_frame_is_highlighted(
        before, after, changed):
    fleet = model.Fleet()
    now = 100.0
    if before is not None:
        fleet.feed([frame("PRESSURE_READ", 2, **before)])
        first = shown(fleet.rows[frame("PRESSURE_READ", 2).can_id], now)
        assert not any(first.values()), \
            "the first frame of a row highlighted as changed: %s" % sorted(
                k for k, hot in first.items() if hot)
        now += 0.2  # the next redraw
    fleet.feed([frame("PRESSURE_READ", 2, **after)])
    got = shown(fleet.rows[frame("PRESSURE_READ", 2).can_id], now)
    assert {k for k, hot in got.items() if hot} == changed, \
        "highlighted as changed: %s; differing from the row's previous frame: %s" % (
            sorted(k for k, hot in got.items() if hot), sorted(changed))


def test_a_new_row_beside_a_changing_one_is_not_highlighted():
    """A node's first TEMP_HUM_READ arrives in the redraw where its
    PRESSURE_READ changed: only the pressure lights up; the new row's
    fields stay plain on this redraw and the next."""
    fleet = fed(frame("PRESSURE_READ", 3, **PRESSURE))
    pressure = fleet.rows[frame("PRESSURE_READ", 3).can_id]
    shown(pressure, 10.0)
    fleet.feed([frame("PRESSURE_READ", 3, instance=0, pressure=999),
                frame("TEMP_HUM_READ", 3, instance=0, temperature=2100, humidity=4000)])
    temp = fleet.rows[frame("TEMP_HUM_READ", 3).can_id]
    for now in (10.2, 10.4):
        assert not any(shown(temp, now).values()), \
            "a newly seen frame's fields are highlighted as changed at %.1f s" % now
    assert shown(pressure, 10.4) == {"instance": False, "pressure": True}


def test_a_highlight_lasts_its_time_and_compares_with_the_frame_shown():
    fleet = fed(frame("PRESSURE_READ", 1, **PRESSURE))
    row = fleet.rows[frame("PRESSURE_READ", 1).can_id]
    shown(row, 0.0)
    # Two frames between redraws: the second equals the one on screen.
    fleet.feed([frame("PRESSURE_READ", 1, instance=0, pressure=5),
                frame("PRESSURE_READ", 1, **PRESSURE)])
    assert not any(shown(row, 0.2).values()), "compared with a frame that was never shown"
    fleet.feed([frame("PRESSURE_READ", 1, instance=0, pressure=5)])
    assert shown(row, 0.4)["pressure"]
    assert shown(row, 0.4 + model.HIGHLIGHT_S - 0.01)["pressure"], "ended early"
    assert not shown(row, 0.4 + model.HIGHLIGHT_S)["pressure"], "did not end"


# ---------------------------------------------------------------------------
# Counting


def test_feed_counts_rows_nodes_axes_and_frames_that_are_not_ours():
    ours = [frame("PRESSURE_READ", 2, ts_ns=T0_NS + i, **PRESSURE) for i in range(3)]
    sent_to_node_5 = frame("GPIO_WRITE", 5, ts_ns=T0_NS + 10, instance=0, gpio_idx=1, state=1)
    axes = [frame("STEPPER_STATUS", 4, ts_ns=T0_NS + 20 + m, motor_id=m, status=1) for m in (0, 2)]
    error = Frame(T0_NS, wire.CAN_ERR_FLAG | 0x4, b"\0" * 8)
    extended = Frame(T0_NS, wire.CAN_EFF_FLAG | 0x123, b"")
    remote = Frame(T0_NS, wire.CAN_RTR_FLAG | 0x22, b"")
    fleet = fed(*ours, sent_to_node_5, *axes, error, extended, remote)

    assert (fleet.frames, fleet.error_frames, fleet.foreign) == (9, 1, 2)
    assert {(r.node, model.type_name(r.code)): r.count for r in fleet.rows.values()} == {
        (2, "PRESSURE_READ"): 3, (5, "GPIO_WRITE"): 1, (4, "STEPPER_STATUS"): 2}
    # A node shows once it sent something: a command sent to node 5 is not from it.
    assert fleet.nodes() == [2, 4] and fleet.nodes(only={4, 5}) == [4]
    assert fleet.node_last == {2: T0_NS + 2, 4: T0_NS + 22}
    assert sorted(motor for _, motor in fleet.axes) == [0, 2]


def test_node_state_from_status_then_the_axes_own_frames():
    """STATUS says every axis's state by the table's names (shortened);
    STEPPER_STATUS and SERVO_STATUS of one motor replace its state and add
    the position; a code the table does not name shows as its number."""
    fleet = model.Fleet()
    assert fleet.node_state(1) == model.NodeState()
    fleet.feed([frame("STATUS", 1, estop_active=1, limit_switch1=1, button0=1,
                      stepper_status0=1, stepper_status2=3, servo_status1=1, servo_status2=9),
                frame("DOOR_SENSOR", 1, door1=1, door3=1)])
    st = fleet.node_state(1)
    assert (st.estop, st.limits, st.button, st.doors) == ("STOP", "010", "1", "1.3")
    assert [st.axes[("stepper", i)] for i in range(3)] == [
        ("move", None), ("idle", None), ("stop", None)]
    assert [st.axes[("servo", i)] for i in range(3)] == [
        ("det", None), ("hold", None), ("9", None)]
    fleet.feed([frame("STEPPER_STATUS", 1, motor_id=2, status=2, position=1.5),
                frame("SERVO_STATUS", 1, motor_id=0, status=2, position=45.0),
                frame("STEPPER_STATUS", 7, motor_id=0, status=1, position=9.0)])  # another node
    st = fleet.node_state(1)
    assert st.axes[("stepper", 2)] == ("home", 1.5)
    assert st.axes[("servo", 0)] == ("move", 45.0)
    assert st.axes[("stepper", 0)] == ("move", None)
    assert fleet.node_state(0).estop is None


# The node table's state names: four columns, from the table's names.
SHORT = {"stepper_state": ["idle", "move", "home", "stop"],
         "servo_state": ["det", "hold", "move", "stop"]}


@pytest.mark.parametrize("codes", sorted(SHORT))
def test_short_state_names_come_from_the_table(codes):
    table = protocol.NAMED_CODES[codes]
    assert [model.short_state_name(table[c]) for c in sorted(table)] == SHORT[codes]
    assert model.SHORT_STATES[codes] == dict(enumerate(SHORT[codes]))


# ---------------------------------------------------------------------------
# The message pane


def test_message_rows_sort_and_filter():
    fleet = fed(frame("TEMP_HUM_READ", 1, ts_ns=T0_NS + 3),
                *[frame("PRESSURE_READ", 2, ts_ns=T0_NS + i) for i in range(3)],
                frame("STATUS", 2, ts_ns=T0_NS + 1))

    def order(sort, now=0.0, **kw):
        return [(r.node, model.type_name(r.code)) for r in fleet.message_rows(now, sort, **kw)]

    assert order("node") == [(1, "TEMP_HUM_READ"), (2, "STATUS"), (2, "PRESSURE_READ")]
    assert order("type") == [(2, "PRESSURE_READ"), (2, "STATUS"), (1, "TEMP_HUM_READ")]
    assert order("recent") == [(1, "TEMP_HUM_READ"), (2, "PRESSURE_READ"), (2, "STATUS")]
    # Three pressure frames 1 ns apart: the fastest row.
    assert order("rate", now=T0_NS + 3)[0] == (2, "PRESSURE_READ")
    assert order("node", nodes={2}, types=model.match_types("press")) == [(2, "PRESSURE_READ")]
    with pytest.raises(ValueError, match="sort is one of node, type, rate, recent"):
        fleet.message_rows(0.0, "size")


@pytest.mark.parametrize("text, names", [
    ("STATUS", {"STATUS", "STEPPER_STATUS", "SERVO_STATUS"}),
    ("press, 9", {"PRESSURE_READ", "TEMP_HUM_READ"}),
    (",,", set()),
])
def test_the_type_filter_takes_parts_of_names_and_codes(text, names):
    assert {protocol.BY_CODE[c].name for c in model.match_types(text)} == names


def test_the_type_filter_names_what_matches_nothing():
    with pytest.raises(ValueError, match="unknown type 'NOPE'"):
        model.match_types("status,NOPE")


def test_a_frame_that_is_not_ours_shows_why():
    # PRESSURE_READ's identifier with a byte too few.
    good = frame("PRESSURE_READ", 6, **PRESSURE)
    fleet = fed(Frame(T0_NS, good.can_id, b"\0"))
    row = fleet.rows[good.can_id]
    (name, reason), = row.decoded(0.0)
    assert name == "not ours" and reason
    assert row.values() == {}
    assert fleet.nodes() == [6]  # it came from node 6 all the same


# ---------------------------------------------------------------------------
# The replay source


class Clock:
    """A monotonic clock that moves only when told (and on sleep)."""

    def __init__(self):
        self.now = 1000.0

    def monotonic(self):
        return self.now

    def sleep(self, s):
        self.now += s


@pytest.mark.parametrize("through_a_pipe", [False, True], ids=["file", "pipe"])
def test_a_replay_gives_frames_when_they_are_due_at_its_speed(tmp_path, monkeypatch,
                                                              through_a_pipe):
    """Frames 1 s apart replayed 4 times as fast: each is taken once 0.25 s
    of the replay passed per second of the trace, never before."""
    clock = Clock()
    monkeypatch.setattr(sources.time, "monotonic", clock.monotonic)
    monkeypatch.setattr(sources.time, "sleep", clock.sleep)
    lines = [candump.format_log_line(T0_NS + i * 10 ** 9, "can0", f.can_id, f.data, True)
             for i, f in enumerate(frame("PRESSURE_READ", 1, instance=0, pressure=p)
                                   for p in range(4))]
    path = tmp_path / "t.log"
    path.write_text("\n".join(lines) + "\n")
    if through_a_pipe:
        fifo = tmp_path / "fifo"
        os.mkfifo(str(fifo))
        writer = threading.Thread(target=lambda: fifo.write_text(path.read_text()))
        writer.start()
        src = sources.ReplaySource(str(fifo), speed=4.0)
        writer.join()
        path = fifo
    else:
        src = sources.ReplaySource(str(path), speed=4.0)
    try:
        taken = []
        for step_s in (0.0, 0.2, 0.05, 0.25, 0.25, 0.25):
            clock.now += step_s
            taken.append(len(src.take(0.0)))
        assert taken == [1, 0, 1, 1, 1, 0], "frames taken per step (0.25 s apart due)"
        assert (src.pos, src.total, src.failure) == (4, 4, None)
        assert "frames 4/4 (end)" in src.bus_line(model.Fleet())
        assert src.host is None
    finally:
        src.close()


# ---------------------------------------------------------------------------
# Rates


def fed_at(times_s, name="PRESSURE_READ"):
    """A fleet fed one frame at each of `times_s` (seconds after T0_NS),
    and the frames' row."""
    fleet = model.Fleet()
    fleet.feed([frame(name, 1, ts_ns=T0_NS + int(t * 1e9), **PRESSURE) for t in times_s])
    return fleet, fleet.rows[frame(name, 1).can_id]


def rate_at(row, t_s):
    return row.update_rate(T0_NS + int(t_s * 1e9))


@pytest.mark.parametrize("times_s, at_s, rate", [
    pytest.param([], 1.0, 0.0, id="no frame"),
    pytest.param([0.0], 0.0, 0.0, id="one frame"),
    pytest.param([i * 0.5 for i in range(5)], 2.1, 2.0, id="2/s: its interval"),
    # A burst of two among frames 1 s apart is no rate of 10/s.
    pytest.param([0.0, 1.0, 2.0, 3.0, 3.1], 3.15, 4 / 3.1, id="a burst"),
    pytest.param([i * 0.01 for i in range(301)], 3.005, 100.0, id="100/s"),
    # 100/s for 3 s, then 1000/s: within RATE_WINDOW_S the new rate shows.
    pytest.param([i * 0.01 for i in range(300)] + [3.0 + i * 0.001 for i in range(200)],
                 3.2, 1000.0, id="100/s then 1000/s: 0.2 s later"),
    pytest.param([i * 0.001 for i in range(3000)] + [3.0 + i * 0.01 for i in range(21)],
                 3.2005, 100.0, id="1000/s then 100/s: 0.2 s later"),
    # Frames stop: the rate falls as 1/gap since the second newest.
    pytest.param([i * 0.01 for i in range(301)], 3.99, 1.0, id="100/s stopped 1 s ago"),
    pytest.param([0.0, 0.5], 10.0, 1 / 9.5, id="2/s stopped long ago"),
])
def test_the_rate_follows_within_the_window(times_s, at_s, rate):
    _, row = fed_at([0.0] if not times_s else times_s)
    if not times_s:
        row.times.clear()
    assert rate_at(row, at_s) == pytest.approx(rate, rel=0.02), \
        "rate at %.3f s after frames at %s..." % (at_s, times_s[:4])


def test_the_rate_of_the_message_pane_is_the_rows_rate_now():
    fleet, _ = fed_at([i * 0.1 for i in range(11)])
    (r,) = fleet.message_rows(T0_NS + int(1.05e9))
    assert r.rate == pytest.approx(10.0)


# ---------------------------------------------------------------------------
# Value names, tags and the raw view's bytes


def test_states_and_result_codes_show_by_their_names_and_acks_their_tag():
    ack = frame("ACKNOWLEDGE", 2, tag=17, error=2)
    fleet = fed(ack, frame("STEPPER_STATUS", 2, motor_id=1, status=2, homing_status=0,
                           position=1.5),
                frame("SERVO_STATUS", 2, motor_id=0, status=9))
    rows = {model.type_name(r.code): dict(r.decoded(0.0)) for r in fleet.rows.values()}
    names = protocol.NAMED_CODES
    assert rows["ACKNOWLEDGE"]["tag"] == "17"
    assert list(rows["ACKNOWLEDGE"])[0] == "tag"
    assert rows["ACKNOWLEDGE"]["error"] == names["result_code"][2]
    assert rows["STEPPER_STATUS"]["status"] == names["stepper_state"][2] == "homing"
    assert rows["STEPPER_STATUS"]["homing_status"] == names["homing_state"][0]
    assert "tag" not in rows["STEPPER_STATUS"]
    assert rows["SERVO_STATUS"]["status"] == "9", "a code the table does not name"


def raw(data, ts_ns=T0_NS):
    return Frame(ts_ns, frame("PRESSURE_READ", 1).can_id, bytes(data))


@pytest.mark.parametrize("frames, marked", [
    pytest.param([b"\0\1\2\3"], set(), id="a first frame marks nothing"),
    pytest.param([b"\0\1\2\3", b"\0\1\2\3"], set(), id="the same bytes"),
    pytest.param([b"\0\1\2\3", b"\0\x09\2\3"], {1}, id="one byte"),
    pytest.param([b"\0\1\2\3", b"\x80\1\2\x03"], {0}, id="the top bit of byte 0"),
    # Changed and changed back between two looks: marked all the same.
    pytest.param([b"\0\1\2\3", b"\0\1\7\3", b"\0\1\2\3"], {2}, id="there and back"),
    pytest.param([b"\0\1", b"\0\1\0\0"], {2, 3}, id="bytes that came, zero"),
    pytest.param([b"\0\1\2\3", b"\0\1"], set(), id="bytes that went are not shown"),
])
def test_the_raw_view_marks_the_bytes_that_differ_from_the_previous_frame(frames, marked):
    fleet = model.Fleet()
    row = None
    for data in frames:
        fleet.feed([raw(data)])
        row = fleet.rows[raw(data).can_id]
    assert row.changed_bytes(5.0) == marked


def test_a_byte_mark_lasts_its_time_and_a_new_change_restarts_it():
    fleet = fed(raw(b"\0\0"), raw(b"\1\0"))
    row = fleet.rows[raw(b"").can_id]
    assert row.changed_bytes(1.0) == {0}
    fleet.feed([raw(b"\1\5")])
    assert row.changed_bytes(1.0 + model.HIGHLIGHT_S - 0.01) == {0, 1}
    assert row.changed_bytes(1.0 + model.HIGHLIGHT_S) == {1}, "byte 0's mark did not end"
    assert row.changed_bytes(1.0 + 2 * model.HIGHLIGHT_S) == set()


# ---------------------------------------------------------------------------
# Bus load

FDF, BRS = wire.CANFD_FDF, wire.CANFD_BRS
# (data bytes, flags, extended id, remote) -> bits without stuffing, and
# microseconds on the bus at 500k/2M, counted by hand from the frame's fields.
LOAD_CASES = [
    pytest.param(8, 0, False, False, 47 + 64, (47 + 64) * 2.0, id="classic 8 bytes"),
    pytest.param(0, 0, False, False, 47, 94.0, id="classic empty"),
    pytest.param(4, 0, True, False, 67 + 32, (67 + 32) * 2.0, id="classic 29-bit id"),
    pytest.param(8, 0, True, True, 67, 134.0, id="remote frame: no data bits"),
    # FD: 29 arbitration bits at 500k; ESI, DLC, data, stuff count, CRC 17
    # (21 above 16 bytes) and its delimiter at 2M with BRS.
    pytest.param(8, FDF | BRS, False, False, 29 + 27 + 64, 29 * 2.0 + (27 + 64) * 0.5,
                 id="FD 8 bytes BRS"),
    pytest.param(16, FDF | BRS, False, False, 29 + 27 + 128, 58.0 + (27 + 128) * 0.5,
                 id="FD 16 bytes BRS: CRC 17"),
    pytest.param(20, FDF | BRS, False, False, 29 + 31 + 160, 58.0 + (31 + 160) * 0.5,
                 id="FD 20 bytes BRS: CRC 21"),
    pytest.param(64, FDF | BRS, False, False, 29 + 31 + 512, 58.0 + 543 * 0.5,
                 id="FD 64 bytes BRS"),
    pytest.param(64, FDF, False, False, 572, 572 * 2.0, id="FD 64 bytes, no BRS"),
    pytest.param(12, 0, False, False, 29 + 27 + 96, (29 + 27 + 96) * 2.0,
                 id="12 bytes without FDF: FD all the same"),
    pytest.param(8, FDF | BRS, True, False, 48 + 27 + 64, 96.0 + 91 * 0.5,
                 id="FD 29-bit id BRS"),
]


@pytest.mark.parametrize("n, flags, extended, remote, bits, us", LOAD_CASES)
def test_a_frames_bits_and_time_on_the_bus(n, flags, extended, remote, bits, us):
    can_id = (0x123 | (wire.CAN_EFF_FLAG if extended else 0)
              | (wire.CAN_RTR_FLAG if remote else 0))
    fleet = model.Fleet(busload.BitTimes(500_000, 2_000_000))
    fleet.feed([Frame(T0_NS, can_id, bytes(n), flags)])
    assert fleet.bits == bits
    assert fleet.busy_s * 1e6 == pytest.approx(us)


def test_the_load_line_counts_bits_and_share_over_its_window():
    """1000 FD frames of 8 bytes with BRS in a second at 500k/2M: 120 kbit/s,
    the bus busy 103.5 us each (10.35 %); error frames count nothing; the
    window forgets what is older than busload.WINDOW_S."""
    fleet = model.Fleet(busload.BitTimes(500_000, 2_000_000))
    assert fleet.load(T0_NS) == (0.0, 0.0)
    for step in range(5):  # five redraws, 0.2 s apart
        fleet.feed([Frame(T0_NS, 0x123, bytes(8), FDF | BRS)] * 200
                   + [Frame(T0_NS, wire.CAN_ERR_FLAG | 4, bytes(8), 0)])
        bits_s, share = fleet.load(T0_NS + int((step + 1) * 0.2e9))
    assert bits_s == pytest.approx(120_000)
    assert share == pytest.approx(0.1035)
    # A quiet second later: nothing in the window.
    for step in range(6, 11):
        bits_s, share = fleet.load(T0_NS + int(step * 0.2e9))
    assert (bits_s, share) == (0.0, 0.0)


@pytest.mark.parametrize("text, value", [("500000", 500_000), ("500k", 500_000),
                                         ("2M", 2_000_000), ("1.5m", 1_500_000)])
def test_bit_rates_read_with_their_suffix(text, value):
    assert busload.parse_bitrate(text) == value


@pytest.mark.parametrize("text", ["fast", "0", "100M"])
def test_a_bad_bit_rate_is_refused_with_its_text(text):
    with pytest.raises(ValueError, match=repr(text)):
        busload.parse_bitrate(text)


# ---------------------------------------------------------------------------
# The screen's lines, without a terminal


class StillSource:
    """A source whose clock stands at T0_NS and that gives nothing."""
    host = None
    failure = None

    def now_ns(self):
        return T0_NS


def screen_lines(fleet_frames, width, height, keys=()):
    mon = Monitor(StillSource(), lambda text: set())
    mon.fleet.feed(fleet_frames)
    for k in keys:
        mon.key(k)
    return mon, ["".join(text for text, _ in line) for line in mon.lines(0.0, width, height)]


def test_at_80_columns_the_axes_fold_and_with_many_nodes_follow_the_selection():
    four = [frame("STATUS", n) for n in range(1, 5)]
    _, lines = screen_lines(four, 80, 18)
    table = lines[:lines.index("")]  # the message pane's rows are cut by the screen
    assert len(table) == 10 and all(len(line) <= 80 for line in table)
    assert lines[0].split()[-1] == "STEPPER2" and lines[1].split() == [
        "SERVO0", "SERVO1", "SERVO2"], "the servos fold onto a second header line"
    assert sum(1 for line in table if line.lstrip(">").split()[:1] == ["4"]) == 1
    # 20 nodes do not fold into 18 lines: one line each, the selected among them.
    mon, lines = screen_lines([frame("STATUS", n) for n in range(1, 21)], 80, 18,
                              keys=[curses.KEY_DOWN] * 18)  # the first selects node 1
    assert mon.selected == 18
    at = [i for i, line in enumerate(lines) if line.startswith("> 18")]
    assert at and at[0] < 18 - 3, "the selected node is off the screen: %s" % lines
    assert not any(re.match(r"^ +1 +- ", line) for line in lines), "node 1 kept its row"
    assert lines[0].split()[-3:] == ["STEPPER0", "STEPPER1", "STEPPER2"]
    mon.key(curses.KEY_RIGHT)
    shown = ["".join(t for t, _ in line) for line in mon.lines(0.0, 80, 18)]
    assert shown[0].split()[-3:] == ["STEPPER1", "STEPPER2", "SERVO0"], "Right: one axis on"
