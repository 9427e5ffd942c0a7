"""`vartel plot`: the lines drawn carry exactly the decoded values of the
trace (read back from the figure, not from pixels), split by node and
motor, on shared or twin axes; the files are real PNG/SVG; an unknown
field is refused with the fields the trace has."""
from __future__ import annotations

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
