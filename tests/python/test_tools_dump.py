"""`vartel dump` as candump users meet it: identifier filters with
candump's (and the kernel's) rules, the direction and the raw bytes of a
frame, the count on stderr and exit 0 however it is stopped. The live part
needs can0 (frames from a raw socket of the test)."""
import io
import signal
import subprocess
import sys
import threading
import time

import pytest

from vartel import cli, protocol
from vartel.cli import dump

PY = [sys.executable, "-m", "vartel"]
EFF = 0x80000000
RTR = 0x40000000


@pytest.mark.parametrize("text, frame_id, passes", [
    ("123:7FF", 0x123, True),
    ("123:7FF", 0x124, False),
    ("123:7FF", 0x123 | EFF, True),          # the mask has no EFF bit: the kernel takes it
    ("123:C00007FF", 0x123 | EFF, False),    # ... unless the mask asks for the flag
    ("123:C00007FF", 0x123 | RTR, False),
    ("123:C00007FF", 0x123, True),
    ("00000123:1FFFFFFF", 0x123 | EFF, True),  # 8 digits: an extended id
    ("00000123:9FFFFFFF", 0x123, False),
    ("00000123:9FFFFFFF", 0x123 | EFF, True),
    ("12345:9FFFFFFF", 0x345, True),         # a standard id asking for EFF: its 11 bits
    ("12345:9FFFFFFF", 0x12345 | EFF, False),
    ("2C0:7E0", 0x2DF, True),                # a command type at every node
    ("2C0:7E0", 0x2E0, False),
    ("400~700", 0x401, False),               # inverted
    ("400~700", 0x301, True),
    ("0:0", 0x7FF, True),
    ("0~0", 0x7FF, False),
])
def test_filters_follow_candump_and_the_kernel(text, frame_id, passes):
    assert dump.parse_filter(text).passes(frame_id) is passes


def test_several_filters_pass_any_or_with_join_all():
    filters = dump.parse_filters("2C0:7E0,001:01F")
    assert [dump.IdFilters(filters).passes(i) for i in (0x2C1, 0x2C2, 0x041, 0x042)] == \
        [True, True, True, False]
    assert [dump.IdFilters(filters, join=True).passes(i) for i in (0x2C1, 0x2C2, 0x041)] == \
        [True, False, False]
    assert dump.IdFilters([]).passes(0x7FF | EFF)
    assert dump.split_channel("can0,123:7FF,400~700") == (
        "can0", [dump.parse_filter("123:7FF"), dump.parse_filter("400~700")])
    assert dump.split_channel("vcan1") == ("vcan1", [])


@pytest.mark.parametrize("argv, message", [
    (["--filter", "123"], "bad filter '123'"),
    (["--filter", "12G:7FF"], "bad filter '12G:7FF'"),
    (["--filter", ":7FF"], "bad filter ':7FF'"),
    (["--filter", "123:1FFFFFFFF"], "a mask 0-FFFFFFFF"),
    (["--filter", ","], "no filter in ','"),
])
def test_bad_filters_are_usage_errors(argv, message, capsys):
    with pytest.raises(SystemExit) as info:
        cli.main(["dump"] + argv, out=io.StringIO())
    assert info.value.code == 2
    assert message in capsys.readouterr().err


def test_a_bad_filter_after_the_interface_is_one_line(capsys):
    rc = cli.main(["dump", "-c", "can0,12X:7FF", "--count", "1"], out=io.StringIO())
    err = capsys.readouterr().err
    assert rc == 2 and "bad filter '12X:7FF'" in err and "Traceback" not in err


def test_direction_comes_from_the_command_table():
    for cmd in protocol.COMMANDS:
        want = "TX" if cmd.direction == "host_to_node" else "RX"
        assert dump.direction(cmd.code << 5 | 3) == want, cmd.name
    assert dump.direction(0x2C1 | EFF) == "-"
    assert dump.direction(0x2C1 | RTR) == "-"
    unassigned = next(c for c in range(64) if c not in protocol.BY_CODE)
    assert dump.direction(unassigned << 5) == "-"


# ---------------------------------------------------------------------------
# Live, on can0


def frame(command, node, **values):
    return protocol.encode(protocol.message_from_fields(command, node=node, **values), node)


class Lines:
    """The stdout lines of a process, read in a thread."""

    def __init__(self, proc):
        self.proc = proc
        self.lines = []
        self.cond = threading.Condition()
        self.thread = threading.Thread(target=self._read)
        self.thread.start()

    def _read(self):
        for line in self.proc.stdout:
            with self.cond:
                self.lines.append(line.rstrip("\n"))
                self.cond.notify_all()
        with self.cond:
            self.cond.notify_all()

    def wait_for(self, predicate, what, timeout=60.0, poke=None):
        """Until predicate(lines); `poke()` every 0.2 s meanwhile (a frame
        sent until the process, which may not listen yet, shows one)."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while not predicate(self.lines):
                if time.monotonic() > deadline or not self.thread.is_alive():
                    pytest.fail("%s: not within %.0f s: %s" % (what, timeout, self.lines))
                if poke is not None:
                    poke()
                self.cond.wait(0.2)


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM])
def test_live_dump_filters_shows_direction_and_bytes_and_ends_cleanly(peer, signum):
    """Filters after the interface and with --filter, -x, --raw; stopped by
    a signal it exits 0 with the count of the lines it printed."""
    status = frame("STEPPER_STATUS", 1, motor_id=0, status=1, position=2.5)    # RX, passes
    move = frame("STEPPER_MOVE", 2, motor_id=0, position=1.0)                  # TX, passes
    last = frame("STEPPER_STATUS", 3, motor_id=1, status=0, position=-1.0)     # RX, passes
    extended = (0x2C1 | EFF, bytes(8))        # passes 2C0:7E0 (no EFF bit in the mask)
    other = frame("PRESSURE_READ", 1, instance=0, pressure=101325)             # filtered out
    proc = subprocess.Popen(PY + ["dump", "-c", "can0,2C0:7E0", "--filter", "040:7E0", "-x",
                                  "--raw"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            universal_newlines=True)
    out = Lines(proc)
    try:
        out.wait_for(lambda lines: lines, "the first frame",
                     poke=lambda: peer.send_fd(status[0], status[1]))
        for can_id, data in (other, move, extended, other, last):
            peer.send_fd(can_id, data)
        out.wait_for(lambda lines: any(" 3 STEPPER_STATUS" in x for x in lines), "the last frame")
        proc.send_signal(signum)
        err = proc.stderr.read()
        assert proc.wait(timeout=30) == 0, err
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        out.thread.join(30)
    lines = out.lines
    assert err.strip().splitlines() == ["dump: %d frames" % len(lines)]
    assert not any("PRESSURE_READ" in x for x in lines)
    moves = [x for x in lines if "STEPPER_MOVE" in x]
    assert len(moves) == 1 and moves[0].split()[2] == "TX"
    assert moves[0].endswith("  raw=042##4" + move[1].hex().upper())
    assert all(x.split()[2] == "RX" for x in lines if "STEPPER_STATUS" in x)
    ext = [x for x in lines if "000002C1" in x]
    assert len(ext) == 1 and ext[0].split()[2] == "-" and "not ours" in ext[0]
    assert "raw=" not in ext[0]  # a frame not ours shows its bytes once


def test_live_dump_json_and_count(peer):
    """--count ends it with the count; JSON lines carry direction and raw."""
    move = frame("STEPPER_MOVE", 2, motor_id=0, position=1.0)
    proc = subprocess.Popen(PY + ["dump", "--json", "-x", "--raw", "--count", "2",
                                  "--types", "STEPPER_MOVE"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            universal_newlines=True)
    out = Lines(proc)
    try:
        out.wait_for(lambda lines: len(lines) >= 2, "two frames",
                     poke=lambda: peer.send_fd(move[0], move[1]))
        err = proc.stderr.read()
        assert proc.wait(timeout=30) == 0, err
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        out.thread.join(30)
    assert len(out.lines) == 2 and err == "dump: 2 frames\n"
    assert '"direction": "TX"' in out.lines[0]
    assert '"raw": "042##4%s"' % move[1].hex().upper() in out.lines[0]
