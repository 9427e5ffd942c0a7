"""`vartel monitor` in a real terminal (tmux) against the simulator on can0:
the screen shows what the simulator sent (checked against a recording of
the same frames), a change is highlighted, keys filter and freeze,
commands from the pane reach the node and show its answer or refusal, the
terminal is restored on every way out, a vanished interface ends it with a
reason, and under a flood the counts stay exact. Needs can0, tmux and
vartel-sim (run inside tools/vcan-run)."""
from __future__ import annotations

import os
import re
import shlex
import shutil
import signal
import socket
import struct
import subprocess
import sys
import time

import pytest

import vartel
from conftest import UNDER_SANITIZER, VcanLink, require_can
from vartel import _native, protocol, wire
from vartel.io import candump

PY = [sys.executable, "-m", "vartel"]
WIDTH, HEIGHT = 200, 50
# The codes nodes send, by their names in the table.
STEPPER_STATE = _native.named_codes()["stepper_state"]
SERVO_STATE = _native.named_codes()["servo_state"]
RESULT_CODE = _native.named_codes()["result_code"]
FAST = ["--pressure-ms", "100", "--load-cell-ms", "150", "--temp-hum-ms", "200",
        "--door-ms", "300"]


def wait_until(what, predicate, timeout=60.0):
    """predicate()'s first true value, polled until `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for %s" % what)
        time.sleep(0.1)


class Terminal:
    """One tmux session of its own (own server socket) running `command`
    through sh; the script notes the stty state before and after and the
    exit status in `dir`."""

    def __init__(self, tmp_path, command, hangup_ignored=False, size=(WIDTH, HEIGHT)):
        if shutil.which("tmux") is None:
            pytest.skip("no tmux")
        self.dir = tmp_path
        self.sock = str(tmp_path / "tmux.sock")
        script = ("trap true INT; stty -a > %(d)s/stty.before; %(cmd)s 2> %(d)s/stderr; echo $? > %(d)s/rc.tmp;"
                  " stty -a > %(d)s/stty.after; mv %(d)s/rc.tmp %(d)s/rc; sleep 600"
                  % {"d": shlex.quote(str(tmp_path)), "cmd": command})
        if hangup_ignored:  # as under nohup; and no sleep after, which nothing would end
            script = ("trap '' HUP; %(cmd)s 2> %(d)s/stderr; echo $? > %(d)s/rc.tmp;"
                      " mv %(d)s/rc.tmp %(d)s/rc"
                      % {"d": shlex.quote(str(tmp_path)), "cmd": command})
        env = dict(os.environ, TERM="xterm-256color")
        subprocess.run(["tmux", "-S", self.sock, "-f", "/dev/null", "new-session", "-d",
                        "-x", str(size[0]), "-y", str(size[1]), "sh", "-c", script],
                       check=True, env=env)

    def keys(self, *keys):
        subprocess.run(["tmux", "-S", self.sock, "send-keys", "-t", "0"] + list(keys),
                       check=True)

    def type(self, text):
        subprocess.run(["tmux", "-S", self.sock, "send-keys", "-t", "0", "-l", text], check=True)

    def screen(self, escapes=False):
        return subprocess.run(
            ["tmux", "-S", self.sock, "capture-pane", "-p", "-t", "0"] + (["-e"] if escapes else []),
            stdout=subprocess.PIPE, universal_newlines=True, check=True).stdout

    def wait(self, what, predicate, timeout=60.0, escapes=False):
        """The screen once predicate(screen) holds; the last screen in the
        error when it never does."""
        seen = [""]

        def check():
            seen[0] = self.screen(escapes)
            return seen[0] if predicate(seen[0]) else None
        try:
            return wait_until(what, check, timeout)
        except AssertionError as e:
            raise AssertionError("%s; the screen:\n%s" % (e, seen[0])) from None

    def exit_status(self, timeout=60.0):
        rc = self.dir / "rc"
        wait_until("the monitor to end", rc.exists, timeout)
        return int(rc.read_text())

    def stderr(self):
        return (self.dir / "stderr").read_text()

    def stty_restored(self):
        return (self.dir / "stty.before").read_text() == (self.dir / "stty.after").read_text()

    def close(self):
        subprocess.run(["tmux", "-S", self.sock, "kill-server"], stderr=subprocess.DEVNULL)


@pytest.fixture
def sim(sims):
    return sims


@pytest.fixture
def terminal(tmp_path):
    terms = []

    def start(*args, size=(WIDTH, HEIGHT)):
        t = Terminal(tmp_path, " ".join(shlex.quote(a) for a in PY + ["monitor"] + list(args)),
                     size=size)
        terms.append(t)
        return t

    yield start
    for t in terms:
        t.close()


NODE_FIXED = len("NODE ESTOP LIM BTN DOORS    AGE")


def node_rows(screen):
    """{node: (node, estop, limits, button, doors, axes, age)} of the node
    table; the axes of a row folded onto continuation lines joined."""
    rows, last = {}, None
    for line in screen.splitlines():
        m = re.match(r"^[ >]\s*(\d+)\s+(STOP|-|\?)\s+(\S+)\s+(\S+)\s+(\S+)\s+([\d.]+)s(.*)$",
                     line)
        if m:
            g = m.groups()
            last = int(g[0])
            rows[last] = list(g[:5]) + [g[6].strip(), g[5]]
        elif last is not None and re.match(r"^ {%d,}\S" % NODE_FIXED, line):
            rows[last][5] += " " + line.strip()
        else:
            last = None
    return {n: tuple(r) for n, r in rows.items()}


def message_rows(screen):
    """{(node, type): (count, {field: text})} of the message pane (the
    fields that fit on the screen)."""
    rows = {}
    for line in screen.splitlines():
        m = re.match(r"^\s*(\d+) ([A-Z_]+\w*)\s+([\d.]+)\s+(\d+)(?:  (.*))?$", line)
        if m and m.group(2) in protocol.BY_NAME:
            # A value runs to the next field (names of states have spaces).
            pairs = re.findall(r"([\w.]+)=(.*?)(?= [\w.]+=| *$)", m.group(5) or "")
            if len(line) >= WIDTH:  # cut at the screen's edge: the last may be partial
                pairs = pairs[:-1]
            values = dict(pairs)
            rows[(int(m.group(1)), m.group(2))] = (int(m.group(4)), values)
    return rows


def expected_fields(m):
    """{field: value} of a message as the message pane shows it: its tag
    first where it has one, the table's names for named codes."""
    cmd = protocol.BY_CODE[int(m.type)]
    names = {path: protocol.NAMED_CODES[codes]
             for path, codes in protocol.VALUE_NAMES.get(cmd.name, {}).items()}
    out = {"tag": m.uuid} if cmd.tagged else {}
    for k, v in protocol.flat(protocol.fields(m)).items():
        out[k] = names[k].get(v, v) if k in names else v
    return out


def same_value(text, value):
    if isinstance(value, str):
        return text == value
    if isinstance(value, bool):
        return text == ("1" if value else "0")
    if isinstance(value, float):
        return abs(float(text) - value) <= 1e-5 * max(1.0, abs(value))
    return text == str(value)


def recording(path):
    """Every frame of a `vartel record` log, decoded where ours."""
    out = []
    for f in candump.read_log(path.read_text().splitlines()):
        try:
            out.append(protocol.decode(f.can_id, f.data, f.timestamp_ns))
        except protocol.NotOurs:
            out.append(None)
    return out


def start_record(path):
    rec = subprocess.Popen(PY + ["record", "-o", str(path), "--seconds", "600"],
                           stderr=subprocess.PIPE, universal_newlines=True)
    assert "recording" in rec.stderr.readline()  # subscribed: nothing missed from here
    return rec


def test_the_screen_shows_what_the_nodes_sent(sim, terminal, tmp_path):
    """Static fleet (sensors off): after moves the screen must equal the
    last frame of every node and type of a recording of the same bus, with
    the same counts, and the node table the axes' final positions."""
    sim("--nodes", "1-3", "--sensors-off")
    rec_path = tmp_path / "rec.log"
    rec = start_record(rec_path)
    term = terminal()
    term.wait("three nodes", lambda s: sorted(node_rows(s)) == [1, 2, 3])
    with vartel.Host("can0", timeout=2.0) as h:
        h.node(2).stepper_move(1, 1.5, 5.0, 20.0)
        h.node(3).servo_attach(0)
        h.node(3).servo_move(0, 45.0, 180.0, 720.0)
        h.node(1).gpio_write(0, 5, True)
        assert h.wait_for(lambda m: m.stepper_status.status == STEPPER_STATE["idle"]
                          and m.stepper_status.position == 1.5, 30.0,
                          types=["STEPPER_STATUS"], nodes=[2])
        assert h.wait_for(lambda m: m.servo_status.status == SERVO_STATE["holding"]
                          and m.servo_status.position == 45.0, 30.0,
                          types=["SERVO_STATUS"], nodes=[3])
        h.node(1).heartbeat()
    screen = term.wait("node 2 stepper 1 at 1.5 rev",
                       lambda s: "idle   1.500" in node_rows(s).get(2, ("",) * 6)[5]
                       and (1, "STATUS") in message_rows(s) and message_rows(s)[(1, "STATUS")][0] == 2)
    rec.terminate()
    rec.wait(timeout=30)
    frames = recording(rec_path)
    # The monitor's own heartbeat is on the recording, not on its screen.
    ours = [m for m in frames if m is not None]
    last, counts = {}, {}
    for m in ours:
        key = (m.dst_id, protocol.BY_CODE[int(m.type)].name)
        last[key] = expected_fields(m)
        counts[key] = counts.get(key, 0) + 1
    heartbeat = (wire.BROADCAST_NODE, "HEARTBEAT")
    assert counts.pop(heartbeat) == 1
    last.pop(heartbeat)
    shown = message_rows(screen)
    assert set(shown) == set(last)
    for key, (count, values) in shown.items():
        assert count == counts[key], key
        assert values and list(values) == list(last[key])[:len(values)], key
        for field, text in values.items():
            assert same_value(text, last[key][field]), (key, field, text, last[key][field])
    # rx counts every frame the monitor's socket read: all but its own.
    bus = [line for line in screen.splitlines() if line.startswith("can0 ")][0]
    assert re.search(r"rx %d  tx 1  kernel drops 0  queue drops 0" % (len(frames) - 1), bus), bus
    rows = node_rows(screen)
    assert rows[2][1] == "-" and rows[3][1] == "-"
    assert "hold  45.000" in rows[3][5]
    assert rows[1][2] == "000"  # no stepper on its switch
    term.keys("q")
    assert term.exit_status() == 0
    assert term.stty_restored()


def test_keys_filter_freeze_sort_and_highlight(sim, terminal):
    sim("--nodes", "1-3", *FAST)
    term = terminal()
    # A pressure reading changes every frame: its field shows in reverse video.
    term.wait("a highlighted pressure",
              lambda s: re.search(r"\x1b\[7m(\x1b\[[\d;]*m)*pressure=", s) is not None,
              escapes=True)
    term.keys("n")
    term.type("2")
    term.keys("Enter")
    screen = term.wait("only node 2", lambda s: sorted(node_rows(s)) == [2] and
                       {n for n, _ in message_rows(s)} == {2})
    assert "filter: nodes 2" in screen
    term.keys("t")
    term.type("PRESSURE")
    term.keys("Enter")
    term.wait("only node 2 pressure",
              lambda s: list(message_rows(s)) == [(2, "PRESSURE_READ")])
    term.keys("f")
    frozen = term.wait("FROZEN", lambda s: "FROZEN" in s)
    count = message_rows(frozen)[(2, "PRESSURE_READ")][0]
    # Frames keep coming (the bus line counts them) while the table stands still.
    rx = int(re.search(r" rx (\d+)", frozen).group(1))
    later = term.wait("more frames counted",
                      lambda s: int(re.search(r" rx (\d+)", s).group(1)) > rx + 20)
    assert message_rows(later)[(2, "PRESSURE_READ")][0] == count
    term.keys("f")
    term.wait("counts moving again",
              lambda s: "FROZEN" not in s and
              message_rows(s).get((2, "PRESSURE_READ"), (0,))[0] > count)
    # Clearing both filters brings every node back; sorting by type names it.
    for k in "nt":
        term.keys(k, "Enter")
    term.keys("s")
    screen = term.wait("all nodes, sorted by type",
                       lambda s: sorted(node_rows(s)) == [1, 2, 3] and "sort: type" in s)
    types = [t for t, _ in [(k[1], k[0]) for k in message_rows(screen)]]
    assert types == sorted(types)
    term.keys("n")
    term.type("x")
    term.keys("Enter")
    term.wait("a bad filter named", lambda s: "bad node 'x'" in s)
    term.keys("?")
    term.wait("help", lambda s: "filter nodes" in s and "stepper jog" in s)
    term.keys("x")
    term.wait("help gone", lambda s: "press any key" not in s)
    term.keys("C-c")
    assert term.exit_status() == 130
    assert term.stty_restored()


def test_commands_reach_the_node_and_show_the_answer(sim, terminal, tmp_path):
    log = tmp_path / "sim.log"
    node_sim = sim("--nodes", "1-3", "--sensors-off", log=str(log))
    term = terminal()
    term.wait("three nodes", lambda s: sorted(node_rows(s)) == [1, 2, 3])
    term.keys("Down")
    term.wait("node 2 selected", lambda s: "node 2: [e]stop" in s)
    term.keys("l")
    term.type("16 32 48")
    term.keys("Enter")
    # The answer line, not "...": the message pane may show the ACK first.
    screen = term.wait("the LED's answer", lambda s: re.search(r"node 2 led 16 32 48: (?!\.\.\.)",
                                                               s))
    assert re.search(r"node 2 led 16 32 48: 2 ACKNOWLEDGE tag=\d+ error=0", screen), screen
    wait_until("the simulator's log line", lambda: "node 2: RGB LED #102030" in log.read_text())

    term.keys("e")
    term.wait("node 2 stopped", lambda s: node_rows(s)[2][1] == "STOP")
    # A jog asks first; "n" cancels, "y" sends, and the stop refuses it.
    term.keys("j")
    term.type("0 0.5")
    term.keys("Enter")
    term.wait("the question", lambda s: "jog node 2 stepper 0 by 0.5 rev? (y/n)" in s)
    term.keys("n")
    term.wait("cancelled", lambda s: "cancelled" in s)
    term.keys("j")
    term.type("0 0.5")
    term.keys("Enter")
    term.wait("the question", lambda s: "(y/n)" in s)
    term.keys("y")
    refusal = "node 2 jog 0 +0.5 rev: refused: %d (emergency stop active)" % RESULT_CODE[
        "emergency stop active"]
    term.wait("the refusal", lambda s: refusal in s)
    term.keys("r")
    term.wait("node 2 released", lambda s: node_rows(s)[2][1] == "-")
    term.keys("c")
    term.type("3")
    term.keys("Enter")
    # No motor 3: the host layer refuses it before anything is sent.
    term.wait("a cfg read out of range", lambda s: "node 2 cfg read 3: error: " in s
              and "motor_id=3 is out of range: 0..2" in s)
    # A jog of a motor the node does not have is refused before the question.
    term.keys("j")
    term.type("3 0.5")
    term.keys("Enter")
    term.wait("the jog refused", lambda s: "jog: motor_id=3 is out of range: 0..2" in s)
    assert "(y/n)" not in term.screen()
    term.keys("j")
    term.type("1 0.25")
    term.keys("Enter", "y")
    term.wait("the jog's ACK", lambda s: "node 2 jog 1 +0.25 rev: 2 ACKNOWLEDGE" in s)
    move = wait_until("the simulator moving stepper 1", lambda: re.search(
        r"node 2: stepper 1 move (\S+) -> (\S+)", log.read_text()))
    assert float(move.group(2)) - float(move.group(1)) == pytest.approx(0.25)
    term.keys("b")
    term.wait("the heartbeat's STATUS", lambda s: "node 2 heartbeat: 2 STATUS" in s)
    node_sim.stop()
    term.keys("o")
    term.type("440 100")
    term.keys("Enter")
    term.wait("silence", lambda s: "node 2 tone 440 Hz 100 ms: no answer" in s)
    term.keys("q")
    assert term.exit_status() == 0


def pane_position(screen):
    """(first, last, total) of the message pane's header ("rows 1-6 of 30"),
    or None when every row shows."""
    m = re.search(r"rows (\d+)-(\d+) of (\d+)", screen)
    return tuple(int(g) for g in m.groups()) if m else None


def test_at_80x24_every_node_shows_and_the_message_pane_scrolls(sim, terminal):
    """The smallest usual terminal: every node's row with all six axes and
    its age (folded, none cut), the message pane scrolled by PgDn/PgUp and
    its fields by Right; the capture shows state names, an ACK's tag and the
    bus load line."""
    sim("--nodes", "1-4", *FAST)
    term = terminal(size=(80, 24))
    screen = term.wait("four nodes", lambda s: sorted(node_rows(s)) == [1, 2, 3, 4]
                       and all(len(r[5].split()) == 12 for r in node_rows(s).values()))
    assert all(len(line) <= 80 for line in screen.splitlines())
    assert "SERVO2" in screen and "AGE" in screen
    assert "PgUp/PgDn" in screen, "the keys line names the scroll keys"
    first, last, total = pane_position(term.wait("a pane longer than the screen",
                                                 pane_position))
    assert first == 1 and total > last
    term.keys("NPage")
    moved = term.wait("the pane scrolled", lambda s: (pane_position(s) or (1,))[0] > 1)
    assert sorted(node_rows(moved)) == [1, 2, 3, 4], "scrolling hid a node"
    term.keys("End")
    term.wait("the last rows", lambda s: pane_position(s) is not None
              and pane_position(s)[1] == pane_position(s)[2])
    term.keys("Home")
    term.wait("the top again", lambda s: (pane_position(s) or (0,))[0] == 1)
    # An ACK carries its tag; STATUS names the axes' states (off to the
    # right of an 80-column row: Right brings them in).
    term.keys("l")
    term.type("1 2 3")
    term.keys("Enter")
    term.wait("the LED's answer", lambda s: "node 1 led 1 2 3: 1 ACKNOWLEDGE" in s)
    term.keys("t")
    term.type("ACK,STATUS")
    term.keys("Enter")
    term.wait("the ACK's tag", lambda s: re.search(
        r"^\s+1 ACKNOWLEDGE\s+[\d.]+\s+1  tag=\d+ error=ok", s, re.M))
    named = re.compile(r"^\s+1 STATUS .*stepper_status\d=idle", re.M)
    for _ in range(12):
        term.keys("Right")
        screen = term.wait("a step right", lambda s: "right " in s)
        if named.search(screen):
            break
    screen = term.wait("the states by name", named.search)
    load = re.search(r"^load ([\d.]+k?) bit/s  ([\d.]+)% of 500k/2M", screen, re.M)
    assert load and float(load.group(2)) > 0, screen
    print("80x24:\n" + screen)
    term.keys("x")
    term.wait("the raw view", lambda s: "BYTES" in s and re.search(r"\d+: [0-9a-f]{2} ", s))
    term.keys("q")
    assert term.exit_status() == 0


def test_a_deleted_interface_is_waited_for_and_read_again(terminal, vcan_link):
    name = vcan_link.name
    term = terminal("--channel", name)
    term.wait("the bus line", lambda s: s.count("%s up" % name) == 1)
    vcan_link.delete()
    term.wait("the interface gone", lambda s: "%s gone" % name in s)
    VcanLink(name)  # made again: the monitor binds to it and reads on
    term.wait("the interface back", lambda s: "%s up" % name in s)
    with socket.socket(socket.PF_CAN, socket.SOCK_RAW, socket.CAN_RAW) as peer:
        peer.bind((name,))
        peer.send(struct.pack("=IB3x8s", int(vartel.host.T.HEARTBEAT) << 5 | 4, 0, bytes(8)))
    term.wait("a frame read after the gap", lambda s: re.search(r"%s up  rx [1-9]" % name, s))
    term.keys("q")
    assert term.exit_status() == 0
    assert "the link is back after" in term.stderr()
    assert term.stty_restored()


def test_replay_shows_a_trace_without_an_interface(terminal, tmp_path):
    lines = []
    for i in range(40):
        msg = protocol.message_from_fields("STEPPER_STATUS", node=4, motor_id=i % 2,
                                           status=STEPPER_STATE["moving"], position=0.125 * i)
        can_id, data = protocol.encode(msg, 4)
        lines.append(candump.format_log_line(1700000000000000000 + i * 10000000, "can0",
                                             can_id, data, True))
    trace = tmp_path / "t.log"
    trace.write_text("\n".join(lines) + "\n")
    term = terminal("--replay", str(trace), "--speed", "4")
    screen = term.wait("the end of the trace", lambda s: "frames 40/40 (end)" in s)
    rows = node_rows(screen)
    assert list(rows) == [4]
    assert re.search(r"move\s+4\.750 move\s+4\.875", rows[4][5]), rows[4]
    assert message_rows(screen)[(4, "STEPPER_STATUS")][0] == 40
    term.keys("e")
    term.wait("no interface to send on", lambda s: "replay: no interface to send on" in s)
    term.keys("q")
    assert term.exit_status() == 0


def cmdline(pid):
    """A process's argv, or None once it is gone."""
    try:
        with open("/proc/%s/cmdline" % pid, "rb") as fh:
            return fh.read().decode(errors="replace").split("\0")[:-1]
    except OSError:
        return None


def one_frame_trace(tmp_path):
    trace = tmp_path / "term.log"
    status_of_node_1 = wire.can_id(protocol.BY_NAME["STATUS"].code, 1)
    trace.write_text(candump.format_log_line(1700000000000000000, "can0", status_of_node_1,
                                             b"\x40" * 8, True) + "\n")
    return trace


def monitor_pid(trace):
    argv = (PY + ["monitor", "--replay", str(trace)])
    pids = [pid for pid in os.listdir("/proc") if pid.isdigit() and cmdline(pid) == argv]
    assert len(pids) == 1, pids
    return int(pids[0])


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGHUP], ids=["SIGTERM", "SIGHUP"])
def test_sigterm_and_sighup_restore_the_terminal(terminal, tmp_path, sig):
    """A monitor ended by SIGTERM (a supervisor, `kill`) or SIGHUP (its SSH
    session closed) leaves the terminal as it found it (every `stty -a`
    mode) and exits 128 + the signal."""
    trace = one_frame_trace(tmp_path)
    term = terminal("--replay", str(trace))
    term.wait("the replayed frame", lambda s: "frames 1/1" in s)
    os.kill(monitor_pid(trace), sig)
    assert term.exit_status() == 128 + sig
    assert term.stty_restored()
    assert (tmp_path / "stty.before").read_text() == (tmp_path / "stty.after").read_text()


def test_a_terminal_that_hangs_up_ends_it_without_sighup(tmp_path):
    """The terminal goes away (its tmux server killed: the pty's other end
    closed) while SIGHUP is ignored (nohup): the monitor notices the hang-up
    on its own and ends with the reason, instead of running on unseen."""
    trace = one_frame_trace(tmp_path)
    term = Terminal(tmp_path, " ".join(shlex.quote(a) for a in PY + ["monitor", "--replay",
                                                                      str(trace)]),
                    hangup_ignored=True)
    pid = None
    try:
        term.wait("the replayed frame", lambda s: "frames 1/1" in s)
        pid = monitor_pid(trace)
        term.close()
        assert term.exit_status() == 1
        assert term.stderr().strip() == "vartel monitor: the terminal hung up"
    finally:
        term.close()
        if pid is not None and cmdline(pid) is not None:  # it ran on: no one else ends it
            os.kill(pid, signal.SIGKILL)


def test_a_python_can_bus_through_interface(terminal):
    """--interface: the monitor runs over a python-can bus (here a virtual
    one, which only this process sees: its own heartbeat is the one frame)."""
    # The monitor runs in a process of its own, where python-can may be
    # missing though this one has it (Debian's, on another interpreter's path).
    if subprocess.run([sys.executable, "-c", "import can"],
                      stderr=subprocess.DEVNULL).returncode != 0:
        pytest.skip("python-can is not importable by %s" % sys.executable)
    term = terminal("--interface", "virtual", "-c", "vartel-monitor-%d" % os.getpid())
    screen = term.wait("the bus line", lambda s: "(python-can)" in s)
    assert re.search(r"vartel-monitor-\d+ \(python-can\)  rx 0  tx 1 ", screen), screen
    term.keys("q")
    assert term.exit_status() == 0


# As fast as the sender can write (10 k/s and more on a kernel of its own;
# in User-mode Linux a system call costs far more and the rate is lower).
# Sends at full speed until a line on stdin says stop (and at least
# argv[1] frames), then prints how many it sent.
FLOOD = """
import select, socket, struct, sys
least, can_id = int(sys.argv[1]), int(sys.argv[2])
s = socket.socket(socket.PF_CAN, socket.SOCK_RAW, socket.CAN_RAW)
s.bind(("can0",))
i = 0
while True:
    s.send(struct.pack("=IB3x8s", can_id, 6, struct.pack("<BI", 0, i & 0xFFFFFFFF)))
    i += 1
    if i >= least and i % 1000 == 0 and select.select([sys.stdin], [], [], 0)[0]:
        break
print(i)
"""


# A measure of speed (CPU per frame, keys during a flood at full rate):
# meaningless under the sanitizers in an emulated VM, where every call costs
# many times its native time. Their run checks memory safety elsewhere.
@pytest.mark.skipif(UNDER_SANITIZER,
                    reason="a speed measure; the sanitizer build runs emulated")
def test_a_flood_keeps_counts_exact_and_keys_answering(terminal, tmp_path):
    """A flood at the sender's full speed: every frame is counted, nothing
    dropped, the keys still work, and the monitor's CPU stays below one
    core."""
    require_can()
    term = terminal("--no-scan")
    term.wait("the bus line", lambda s: "can0 up" in s)
    pid = int(subprocess.run(["pgrep", "-f", "^%s -m vartel monitor" % re.escape(sys.executable)],
                             stdout=subprocess.PIPE, universal_newlines=True).stdout.split()[0])

    def cpu_s():
        with open("/proc/%d/stat" % pid) as fh:
            parts = fh.read().rsplit(")", 1)[1].split()
        return (int(parts[11]) + int(parts[12])) / os.sysconf("SC_CLK_TCK")

    c0, t0 = cpu_s(), time.monotonic()
    pressure_of_node_1 = wire.can_id(protocol.BY_NAME["PRESSURE_READ"].code, 1)
    # (the flood goes on until the key has been seen: a fast machine ends
    # no flood before the screen answers, a loaded one cannot either)
    flood = subprocess.Popen([sys.executable, "-c", FLOOD, "40000", str(pressure_of_node_1)],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             universal_newlines=True)
    term.wait("frames arriving", lambda s: re.search(r" rx [1-9]", s), timeout=30)
    term.keys("f")
    term.wait("FROZEN during the flood", lambda s: "FROZEN" in s, timeout=30)
    assert flood.poll() is None, "the flood sender ended on its own"
    sent, _ = flood.communicate("stop\n", timeout=300)
    assert flood.returncode == 0
    n = int(sent)
    took = time.monotonic() - t0
    # The engine counts a frame when it arrives, the screen when the monitor
    # has taken it: the two meet once the last batch is drawn.
    screen = term.wait("every frame counted and shown",
                       lambda s: " rx %d " % n in s and "shown %d" % n in s, timeout=60)
    cpu = (cpu_s() - c0) / (time.monotonic() - t0)
    print("flood: %d frames in %.1f s (%.0f/s), monitor CPU %.2f of a core"
          % (n, took, n / took, cpu))
    assert "kernel drops 0  queue drops 0" in screen
    assert cpu < 1.0
    term.keys("f")
    screen = term.wait("the flood's row", lambda s: message_rows(s).get((1, "PRESSURE_READ"),
                                                                        (0,))[0] == n)
    term.keys("q")
    assert term.exit_status() == 0
