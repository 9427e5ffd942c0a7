"""`vartel plot`: the lines drawn carry exactly the decoded values of the
trace (read back from the figure, not from pixels), split by node and
motor, on shared or twin axes; the files are real PNG/SVG; an unknown
field is refused with the fields the trace has."""
from __future__ import annotations

import argparse
import datetime
import subprocess
import sys

import pytest

from vartel import protocol
from vartel.cli import plot
from vartel.io import candump

pytest.importorskip("matplotlib")

T0 = 1700000000000000000


def trace_lines():
    """Nodes 1-3, steppers 0-1 moving, a servo on node 2, a pressure
    reading and a frame that is not ours."""
    lines, i = [], 0

    def add(name, node, **values):
        nonlocal i
        msg = protocol.message_from_fields(name, node=node, **values)
        can_id, data = protocol.encode(msg, node)
        lines.append(candump.format_log_line(T0 + i * 5000000, "can0", can_id, data, True))
        i += 1

    for step in range(12):
        for node in (1, 2, 3):
            for motor in (0, 1):
                add("STEPPER_STATUS", node, motor_id=motor, status=1,
                    position=0.1 * step * (node + motor) - 0.3, send_position=2.0)
        add("SERVO_STATUS", 2, motor_id=0, status=2, position=10.0 + 3.5 * step)
        add("PRESSURE_READ", 3, instance=0, pressure=101300 + step)
    lines.append("(%d.000000) can0 2A1#0002" % (T0 // 10**9 + 9))
    return lines


@pytest.fixture
def trace(tmp_path):
    path = tmp_path / "motion.log"
    path.write_text("\n".join(trace_lines()) + "\n")
    return path


def expected(path, field, nodes):
    """{(node, motor): [(t, value)]} straight from decode."""
    type_name, _, key = field.partition(".")
    out = {}
    frames = list(candump.read_log(path.read_text().splitlines()))
    t0 = frames[0].timestamp_ns
    for f in frames:
        try:
            m = protocol.decode(f.can_id, f.data, f.timestamp_ns)
        except protocol.NotOurs:
            continue
        d = protocol.to_dict(m)
        if d["command"] != type_name or d["node"] not in nodes:
            continue
        part = d.get("motor_id", d.get("instance"))
        out.setdefault((d["node"], part), []).append(((f.timestamp_ns - t0) / 1e9, d[key]))
    return out


def test_lines_carry_the_decoded_values(trace):
    decoded = plot.decoded_frames(plot.read_trace(str(trace)))
    fields = ["STEPPER_STATUS.position", "SERVO_STATUS.position"]
    got = plot.series(decoded, fields, nodes={1, 2})
    fig = plot.figure(got, fields, twin=True)
    left, right = fig.axes
    lines = {line.get_label(): line for ax in fig.axes for line in ax.get_lines()}
    for field, ax in zip(fields, (left, right)):
        want = expected(trace, field, {1, 2})
        assert want
        for (node, motor), points in want.items():
            label = "%s node %d motor %d" % (field, node, motor)
            line = lines.pop(label)
            assert line.axes is ax
            assert list(line.get_xdata()) == pytest.approx([t for t, _ in points])
            assert list(line.get_ydata()) == [v for _, v in points]  # exact: same singles
    assert not lines  # node 3 filtered out
    assert left.get_ylabel() == "STEPPER_STATUS.position (rev)"
    assert right.get_ylabel() == "SERVO_STATUS.position (deg)"


@pytest.mark.parametrize("suffix, magic", [(".png", b"\x89PNG\r\n\x1a\n"), (".svg", b"<?xml")])
def test_the_command_writes_the_file(trace, tmp_path, suffix, magic):
    out = tmp_path / ("p" + suffix)
    r = subprocess.run([sys.executable, "-m", "vartel", "plot", str(trace), "--field",
                        "STEPPER_STATUS.position", "--nodes", "1,3", "-o", str(out)],
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True)
    assert r.returncode == 0, r.stderr
    assert out.read_bytes().startswith(magic)
    assert "plot: 4 series, 48 points" in r.stderr


def test_list_and_unknown_fields(trace):
    def run(*args):
        return subprocess.run([sys.executable, "-m", "vartel", "plot", str(trace)] + list(args),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              universal_newlines=True)

    listed = run("--list")
    assert listed.returncode == 0
    names = [line.split()[0] for line in listed.stdout.splitlines()]
    assert names == ["STEPPER_STATUS.status", "STEPPER_STATUS.homing_status",
                     "STEPPER_STATUS.limit_switch", "STEPPER_STATUS.position",
                     "STEPPER_STATUS.send_position", "SERVO_STATUS.status",
                     "SERVO_STATUS.position", "PRESSURE_READ.pressure"]
    assert "[rev]" in listed.stdout.splitlines()[3] and "nodes 1,2,3" in listed.stdout
    bad = run("--field", "STEPPER_STATUS.speed", "-o", "x.png")
    assert bad.returncode == 1
    assert bad.stderr.startswith("vartel plot: unknown field 'STEPPER_STATUS.speed' "
                                 "(plottable in this trace: PRESSURE_READ.pressure, ")
    assert "STEPPER_STATUS.position" in bad.stderr
    nothing = run("--field", "SERVO_STATUS.position", "--nodes", "3", "-o", "x.png")
    assert nothing.returncode == 1 and "no frames of SERVO_STATUS.position" in nothing.stderr


# ---------------------------------------------------------------------------
# Time windows, absolute time, steps and value names


def states_trace(tmp_path):
    """Node 1 over 10 s, a frame every 0.5 s: the stepper's status goes
    idle -> moving -> idle, the emergency stop goes on at 6 s; its position
    rises with time."""
    lines = []
    for i in range(20):
        ts = T0 + i * 500000000
        status = 1 if 4 <= i < 12 else 0
        for name, values in (("STEPPER_STATUS", dict(motor_id=0, status=status, position=0.5 * i)),
                             ("STATUS", dict(estop_active=int(i >= 12)))):
            msg = protocol.message_from_fields(name, node=1, **values)
            can_id, data = protocol.encode(msg, 1)
            lines.append(candump.format_log_line(ts, "can0", can_id, data, True))
    path = tmp_path / "states.log"
    path.write_text("\n".join(lines) + "\n")
    return path


def plot_cli(*args):
    return subprocess.run([sys.executable, "-m", "vartel", "plot"] + [str(a) for a in args],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True)


def lines_of(path, fields, **kw):
    """{label: matplotlib line} of the figure `vartel plot` would draw."""
    args = plot.add_parser(argparse.ArgumentParser().add_subparsers()).parse_args(
        [str(path)] + [a for f in fields for a in ("-f", f)] + kw.pop("argv", []))
    c = plot.Collector(fields, None, args.start, args.stop)
    for item in plot.decoded(plot.read_trace(str(path))):
        c.add(*item)
    fig = plot.figure(c.series(), fields, twin=len(fields) > 1,
                      t0_ns=c.t0 if args.absolute_time else None, steps=args.steps)
    return fig, {line.get_label(): line for ax in fig.axes for line in ax.get_lines()}


@pytest.mark.parametrize("argv", [
    ["--start", "2", "--stop", "4.5"],
    ["--start", "@%.1f" % (T0 / 1e9 + 2), "--stop", "@%.1f" % (T0 / 1e9 + 4.5)],
    ["--start", "2023-11-14T22:13:22Z", "--stop", "2023-11-14 22:13:24.5+00:00"],  # T0 + 2 s, + 4.5 s
    ["--start", "2", "--stop", "@%.1f" % (T0 / 1e9 + 4.5)],
], ids=["relative", "epoch", "iso", "mixed"])
def test_start_and_stop_cut_the_window_in_any_form(tmp_path, argv):
    path = states_trace(tmp_path)
    _, lines = lines_of(path, ["STEPPER_STATUS.position"], argv=argv)
    (line,) = lines.values()
    # Times stay seconds from the first frame; both ends are inside.
    assert list(line.get_xdata()) == pytest.approx([2.0, 2.5, 3.0, 3.5, 4.0, 4.5])
    assert list(line.get_ydata()) == [2.0, 2.5, 3.0, 3.5, 4.0, 4.5]


def test_discrete_fields_are_steps_with_their_value_names(tmp_path):
    fields = ["STEPPER_STATUS.status", "STATUS.estop_active", "STEPPER_STATUS.position"]
    fig, lines = lines_of(states_trace(tmp_path), fields[:2])
    status = lines.pop("STEPPER_STATUS.status node 1 motor 0 (0 idle, 1 moving)")
    assert status.get_drawstyle() == "steps-post"
    assert lines.pop("STATUS.estop_active node 1").get_drawstyle() == "steps-post"
    left = status.axes
    assert [t.get_text() for t in left.get_yticklabels()] == ["idle", "moving"]
    assert list(left.get_yticks()) == [0, 1]
    legend = [t.get_text() for t in fig.axes[0].get_legend().get_texts()]
    assert "STEPPER_STATUS.status node 1 motor 0 (0 idle, 1 moving)" in legend
    _, lines = lines_of(states_trace(tmp_path), fields[2:])
    assert lines["STEPPER_STATUS.position node 1 motor 0"].get_drawstyle() == "default"
    _, lines = lines_of(states_trace(tmp_path), fields[2:], argv=["--steps", "all"])
    assert lines["STEPPER_STATUS.position node 1 motor 0"].get_drawstyle() == "steps-post"
    _, lines = lines_of(states_trace(tmp_path), fields[:1], argv=["--steps", "none"])
    assert next(iter(lines.values())).get_drawstyle() == "default"


@pytest.mark.parametrize("field, discrete, named", [
    ("STATUS.estop_active", True, False),          # a one-bit flag
    ("DOOR_SENSOR.door2", True, False),
    ("STEPPER_STATUS.status", True, True),         # state codes
    ("SERVO_STATUS.status", True, True),
    ("ACKNOWLEDGE.error", True, True),             # result codes
    ("STEPPER_MOVE.abs_or_rel", True, True),       # an enumeration
    ("STEPPER_STATUS.position", False, False),
    ("PRESSURE_READ.pressure", False, False),
    ("CFG_RESPONSE.stepper.microsteps", False, False),
])
def test_discreteness_and_names_come_from_the_table(field, discrete, named):
    facts = plot.field_facts(field)
    assert (facts.discrete, bool(facts.names)) == (discrete, named)


def test_absolute_time_axis_shows_the_frames_local_times(tmp_path):
    _, lines = lines_of(states_trace(tmp_path), ["STEPPER_STATUS.position"],
                        argv=["--absolute-time", "--stop", "1"])
    (line,) = lines.values()
    want = [datetime.datetime.fromtimestamp(T0 / 1e9 + t) for t in (0, 0.5, 1.0)]
    assert list(line.get_xdata()) == want
    out = tmp_path / "abs.png"
    r = plot_cli(states_trace(tmp_path), "-f", "STATUS.estop_active", "--absolute-time",
                 "-o", out)
    assert r.returncode == 0 and out.read_bytes().startswith(b"\x89PNG"), r.stderr


@pytest.mark.parametrize("argv, rc, message", [
    (["--start", "-1"], 2, "must be 0 or more: '-1'"),
    (["--stop", "noon"], 2, "not a time: 'noon'"),
    (["--start", "5", "--stop", "2"], 1, "--stop must come after --start"),
    (["--start", "30"], 1, "no frames of STATUS.estop_active from nodes any in"),
])
def test_bad_windows(tmp_path, argv, rc, message):
    r = plot_cli(states_trace(tmp_path), "-f", "STATUS.estop_active", "-o", tmp_path / "x.png",
                 *argv)
    assert r.returncode == rc and message in r.stderr, r.stderr
