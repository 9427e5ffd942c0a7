"""`vartel monitor`: a full-screen live view of the fleet on one interface.

    vartel monitor [--channel can0] [--no-scan]
    vartel monitor --replay TRACE [--speed X]

The screen (curses, from the standard library: no dependency beyond
Python, works over SSH in any terminal that has a terminfo entry):

  * the node table: one row per node that sent a frame (a heartbeat at
    start asks every node to answer), with its emergency stop, limit
    switches, button, doors, each axis's state and position and the age of
    its last frame;
  * the message pane: one row per node and command type with the latest
    decoded fields (decoded through the protocol table, so a new type shows
    by itself), frames per second and count; a field that changed is shown
    in reverse video for HIGHLIGHT_S;
  * the bus line: frames received and sent, kernel and queue drops, error
    frames, the interface's state;
  * the command pane: commands to the selected node and the answers.

Frames are taken in batches from a raw subscription of `vartel.Host`; per
frame the monitor only counts and keeps the latest bytes per row. Decoding
happens at redraw, at a fixed rate (REDRAW_S), for the rows on screen.

Threads: the screen, the keys and the frames belong to the main thread;
each command runs in a thread of its own and leaves its answer text in the
command log (a deque, appended whole).
"""
from __future__ import annotations

import collections
import curses
import errno
import os
import select
import signal
import stat
import sys
import threading
import time

from .io import candump
from .errors import BusError, NoAnswer, Refused, RESULT_NAMES
from .protocol import (BY_CODE, BY_NAME, NotOurs, decode, describe, fields, flat,
                       message_from_fields)

REDRAW_S = 0.2          # screen refresh period
HIGHLIGHT_S = 1.5       # how long a changed field stays highlighted
RATE_WINDOW_S = 1.0     # frames per second: counted over at least this long
BATCH_FRAMES = 8192     # frames taken from the subscription per call
LOOP_S = 0.01           # shortest pass of the main loop while frames flow
QUEUE_FRAMES = 1 << 18  # the monitor's subscription queue (about 25 s at 10 k/s)
BROADCAST = 31

from .wire import (CAN_EFF_FLAG, CAN_ERR_FLAG, CAN_RTR_FLAG, can_id, node_of,  # noqa: E402,F401
                   type_of)

# State names of the status codes nodes send (see docs/simulator.md).
STEPPER_STATES = {0: "idle", 1: "move", 2: "home", 3: "stop"}
SERVO_STATES = {0: "det", 1: "hold", 2: "move", 3: "stop"}

_STATUS = BY_NAME["STATUS"].code
_DOORS = BY_NAME["DOOR_SENSOR"].code
_AXIS_CODES = {BY_NAME["STEPPER_STATUS"].code: "stepper", BY_NAME["SERVO_STATUS"].code: "servo"}
_NODE_SENT = frozenset(c.code for c in BY_CODE.values() if c.direction == "node_to_host")


def _motor_offset(name):
    for f in BY_NAME[name].record["fields"]:
        if f["name"] == "motor_id":
            return f["byte_offset"]
    raise LookupError("%s has no motor_id" % name)


_MOTOR_BYTE = {code: _motor_offset(BY_CODE[code].name) for code in _AXIS_CODES}
SORTS = ("node", "type", "rate", "recent")


class Row:
    """The latest frame of one (node, type) or one axis, and its count."""

    __slots__ = ("can_id", "data", "ts_ns", "count", "rate", "_mark_t", "_mark_count",
                 "shown_data", "shown", "changed_at")

    def __init__(self, can_id):
        self.can_id = can_id
        self.data = b""
        self.ts_ns = 0
        self.count = 0
        self.rate = 0.0
        self._mark_t = None
        self._mark_count = 0
        self.shown_data = None  # the bytes `shown` was decoded from
        self.shown = None       # [(field, text)] or a reason it is not ours
        self.changed_at = {}    # field -> monotonic time of its last change

    @property
    def node(self):
        return node_of(self.can_id)

    @property
    def code(self):
        return type_of(self.can_id)

    def update_rate(self, now):
        if self._mark_t is None:
            self._mark_t, self._mark_count = now, self.count
        elif now - self._mark_t >= RATE_WINDOW_S:
            self.rate = (self.count - self._mark_count) / (now - self._mark_t)
            self._mark_t, self._mark_count = now, self.count

    def decoded(self, now):
        """[(field, text)] of the latest frame, decoded once per new data;
        fields whose text differs from the previous frame shown get their
        change time."""
        if self.data == self.shown_data:
            return self.shown
        try:
            msg = decode(self.can_id, self.data, self.ts_ns)
            items = [(k, _text(v)) for k, v in flat(fields(msg)).items()]
        except NotOurs as e:
            items = [("not ours", e.reason)]
        if self.shown is not None:
            old = dict(self.shown)
            for k, v in items:
                if old.get(k) != v:
                    self.changed_at[k] = now
        self.shown_data, self.shown = self.data, items
        return items

    def values(self):
        """The latest frame's fields (plain values, nested flattened)."""
        try:
            return flat(fields(decode(self.can_id, self.data, self.ts_ns)))
        except NotOurs:
            return {}


def _text(v):
    if isinstance(v, float):
        return "%.6g" % v
    if isinstance(v, bytes):
        return v.hex()
    if isinstance(v, bool):
        return "1" if v else "0"
    return str(v)


class Fleet:
    """What the frames say: the latest frame per (node, type) and per axis,
    each node's last frame time, and the counts. `feed` is the hot path:
    per frame a flag test, a dict lookup and a count."""

    def __init__(self):
        self.rows = {}        # can_id -> Row
        self.axes = {}        # (can_id, motor) -> Row
        self.node_last = {}   # node -> timestamp_ns of its last frame
        self.frames = 0       # every frame taken
        self.error_frames = 0
        self.foreign = 0      # extended / remote frames

    def feed(self, frames):
        """`frames`: objects with timestamp_ns, can_id and data."""
        rows, axes, node_last = self.rows, self.axes, self.node_last
        self.frames += len(frames)
        for f in frames:
            cid = f.can_id
            if cid & (CAN_EFF_FLAG | CAN_RTR_FLAG | CAN_ERR_FLAG):
                if cid & CAN_ERR_FLAG:
                    self.error_frames += 1
                else:
                    self.foreign += 1
                continue
            row = rows.get(cid)
            if row is None:
                row = rows[cid] = Row(cid)
            data = f.data
            row.data = data
            row.ts_ns = f.timestamp_ns
            row.count += 1
            code = type_of(cid)
            if code in _NODE_SENT:
                node_last[node_of(cid)] = f.timestamp_ns
                if code in _AXIS_CODES:
                    off = _MOTOR_BYTE[code]
                    key = (cid, data[off] if len(data) > off else 0)
                    axis = axes.get(key)
                    if axis is None:
                        axis = axes[key] = Row(cid)
                    axis.data = data
                    axis.ts_ns = f.timestamp_ns
                    axis.count += 1

    # ------------------------------------------------------------ views
    def nodes(self):
        return sorted(self.node_last)

    def node_state(self, node):
        """A dict of what the node table shows for `node`: estop, limits,
        button, doors (texts or None when not known yet), axes
        {('stepper', i): (state, position)}."""
        out = {"estop": None, "limits": None, "button": None, "doors": None, "axes": {}}
        status = self.rows.get(can_id(_STATUS, node))
        if status is not None:
            v = status.values()
            if v:
                out["estop"] = "STOP" if v["estop_active"] else "-"
                out["limits"] = "".join(str(int(v["limit_switch%d" % i])) for i in range(3))
                out["button"] = str(int(v["button0"]))
                for i in range(3):
                    out["axes"][("stepper", i)] = (
                        STEPPER_STATES.get(v["stepper_status%d" % i], str(v["stepper_status%d" % i])),
                        None)
                    out["axes"][("servo", i)] = (
                        SERVO_STATES.get(v["servo_status%d" % i], str(v["servo_status%d" % i])),
                        None)
        doors = self.rows.get(can_id(_DOORS, node))
        if doors is not None:
            v = doors.values()
            if v:
                out["doors"] = "".join(str(i) if v["door%d" % i] else "." for i in (1, 2, 3))
        for code, kind in _AXIS_CODES.items():
            states = STEPPER_STATES if kind == "stepper" else SERVO_STATES
            for (cid, motor), row in self.axes.items():
                if cid != can_id(code, node):
                    continue
                v = row.values()
                if v:
                    out["axes"][(kind, motor)] = (states.get(v["status"], str(v["status"])),
                                                  v["position"])
        return out


def parse_nodes(text):
    """'1,3-5' -> set of node ids; ValueError for anything else."""
    from .cli._common import parse_nodes as _parse_nodes  # noqa: PLC0415
    return _parse_nodes(text)


def parse_types(text):
    codes = set()
    for part in text.replace(" ", "").split(","):
        if not part:
            continue
        if part.isdigit() and int(part) in BY_CODE:
            codes.add(int(part))
            continue
        matches = [c.code for c in BY_CODE.values() if part.upper() in c.name]
        if not matches:
            raise ValueError("unknown type %r" % part)
        codes.update(matches)
    return codes


def answer_text(fn):
    """Runs a request; the answer as the command pane shows it."""
    try:
        reply = fn()
    except Refused as e:
        return "refused: %d (%s)" % (e.code, RESULT_NAMES.get(e.code, "unknown code"))
    except NoAnswer:
        return "no answer"
    except (BusError, ValueError, TypeError, OverflowError) as e:
        return "error: %s" % e
    if reply is None:
        return "sent"
    return " ".join(describe(reply).split())


# ---------------------------------------------------------------------------
# Frame sources


class LiveSource:
    """Frames of an interface through one raw subscription of a Host."""

    def __init__(self, args, scan=True):
        """`args`: the command line's channel and interface (a python-can
        interface, or None for SocketCAN through the native engine)."""
        from .cli._common import open_host as _host  # noqa: PLC0415
        self.channel = args.channel
        # Nothing here reads the host's backlog: one frame of room is enough
        # (its drops go to host.stats.dropped_queue; the bus line shows the
        # drops of the monitor's own queue).
        self.host = _host(args, queue_size=1)
        self.sub = self.host.subscribe(raw=True, queue_size=QUEUE_FRAMES)
        self.failure = None
        self._state = "?"
        self._state_t = 0.0
        if scan:
            self.host.send(message_from_fields("HEARTBEAT"), BROADCAST)

    def take(self, wait_s):
        """A batch of frames (maybe empty), waiting up to `wait_s` for the
        first."""
        try:
            batch = self.sub.receive_batch(BATCH_FRAMES, wait_s)
        except BusError as e:
            if e.errno == errno.ENETDOWN and not self.host.failure:
                # The link is down: reading resumes when it comes up.
                time.sleep(wait_s)
                return []
            self.failure = "%s: %s" % (self.channel, os.strerror(self.host.failure or e.errno))
            return []
        if self.host.failure:
            self.failure = "%s: %s" % (self.channel, os.strerror(self.host.failure))
        return batch

    def now_ns(self):
        return time.time_ns() if hasattr(time, "time_ns") else int(time.time() * 1e9)

    def bus_line(self, fleet):
        s = self.host.stats
        now = time.monotonic()
        if self.host.bus is not None:
            self._state = "(python-can)"  # no netdev state to read
        elif now - self._state_t > 1.0:
            self._state_t = now
            try:
                with open("/sys/class/net/%s/flags" % self.channel) as fh:
                    self._state = "up" if int(fh.read(), 16) & 1 else "down"
            except (OSError, ValueError):
                self._state = "gone"
        return ("%s %s  rx %d  tx %d  kernel drops %d  queue drops %d  error frames %d  shown %d"
                % (self.channel, self._state, s.received, s.sent, s.dropped_kernel,
                   self.sub.dropped, fleet.error_frames, fleet.frames))

    def close(self):
        self.host.close()


def read_error(path, e):
    """The one line that says why the trace at `path` did not read."""
    if isinstance(e, OSError):
        return "cannot read %s: %s" % (path, e.strerror or e)
    if isinstance(e, candump.LogError):
        return "%s line %d: %s" % (path, e.lineno, e.reason)
    return str(e)  # traces.TraceError: names the file itself


class ReplaySource:
    """Frames of a trace, at their recorded pace times `speed`. A regular
    file is read twice, streamed both times: once before the screen opens
    (a damaged file is refused there with its reason, and the frames are
    counted), then as they are due. Anything else (a pipe) is read once,
    into memory. Lines are bounded either way (candump.lines_of): a source
    without line ends (/dev/zero) is refused."""

    def __init__(self, path, speed=1.0):
        if speed <= 0:
            raise ValueError("--speed must be above 0")
        from .io.traces import TraceError, format_of, read_trace  # noqa: PLC0415
        try:
            fmt = format_of(path)
        except TraceError:
            fmt = "candump"
        self._read = lambda: read_trace(path, fmt)
        self.path, self.speed = path, speed
        self.host = None
        self.failure = None
        self.pos = 0
        try:
            regular = stat.S_ISREG(os.stat(path).st_mode)
        except OSError:
            regular = False
        self.t0_ns = None
        if regular:
            self.total = 0
            for f in self._read():
                self.total += 1
                if self.t0_ns is None and f.timestamp_ns is not None:
                    self.t0_ns = f.timestamp_ns
            self._frames = self._read()
        else:
            frames = list(self._read())
            self.total = len(frames)
            self.t0_ns = next((f.timestamp_ns for f in frames if f.timestamp_ns is not None),
                              None)
            self._frames = iter(frames)
        if self.t0_ns is None:
            self.t0_ns = 0
        self._next = None  # the frame read but not yet due
        self.start = time.monotonic()

    def trace_ns(self):
        return self.t0_ns + int((time.monotonic() - self.start) * self.speed * 1e9)

    def take(self, wait_s):
        batch = []
        now = self.trace_ns()
        try:
            while self.pos + len(batch) < self.total and len(batch) < BATCH_FRAMES:
                f = self._next if self._next is not None else next(self._frames)
                self._next = None
                ts = f.timestamp_ns
                if ts is not None and ts > now:
                    self._next = f
                    break
                batch.append(f)
        except StopIteration:  # the file shrank since it was counted
            self.total = self.pos + len(batch)
        except (OSError, ValueError) as e:  # changed since, or unreadable now
            self.failure = read_error(self.path, e)
        self.pos += len(batch)
        if not batch:
            time.sleep(wait_s)
        return batch

    def now_ns(self):
        return self.trace_ns()

    def bus_line(self, fleet):
        done = " (end)" if self.pos >= self.total else ""
        return ("replay %s x%g  frames %d/%d%s  error frames %d  shown %d"
                % (os.path.basename(self.path), self.speed, self.pos, self.total, done,
                   fleet.error_frames, fleet.frames))

    def close(self):
        close = getattr(self._frames, "close", None)
        if close is not None:
            close()


# ---------------------------------------------------------------------------
# The screen

HELP = """\
keys
  Up/Down   select a node          n  filter nodes (1,3-5; empty: all)
  f, space  freeze / unfreeze      t  filter types (names or parts of them)
  s         sort messages          ?  this help      q, Ctrl-C  quit
commands to the selected node (answer in the command pane)
  e  emergency stop      r  release stop     b  heartbeat
  g  GPIO write          l  LED colour       o  tone
  j  stepper jog (asks)  c  configuration read
press any key"""

COMMANDS_LINE = ("[e]stop [r]elease [b]eat [g]pio [l]ed t[o]ne [j]og [c]fg  "
                 "[n]odes [t]ypes [s]ort [f]reeze [?] [q]uit")


class Monitor:
    """The screen over a source; `run(stdscr)` until quit or failure."""

    def __init__(self, source):
        self.source = source
        self.fleet = Fleet()
        self.node_filter = None
        self.type_filter = None
        self.sort = 0
        self.frozen = False
        self.frozen_lines = None
        self.help = False
        self.selected = None
        self.prompt = None      # (label, text, on_enter)
        self.confirm = None     # (question, action)
        self.log = collections.deque(maxlen=4)  # [text] of the last commands
        self.message = ""
        self.quit = False
        self.hung_up = False

    # ------------------------------------------------------------ keys
    def key(self, k):
        if self.help:
            self.help = False
            return
        if self.confirm is not None:
            question, action = self.confirm
            self.confirm = None
            if k in (ord("y"), ord("Y")):
                action()
            else:
                self.log.append(["cancelled"])
            return
        if self.prompt is not None:
            self._prompt_key(k)
            return
        if k == ord("q"):
            self.quit = True
        elif k in (ord("f"), ord(" ")):
            self.frozen = not self.frozen
            self.frozen_lines = None
        elif k == ord("?"):
            self.help = True
        elif k == ord("s"):
            self.sort = (self.sort + 1) % len(SORTS)
        elif k == ord("n"):
            self.prompt = ("nodes", "", self._set_node_filter)
        elif k == ord("t"):
            self.prompt = ("types", "", self._set_type_filter)
        elif k in (curses.KEY_UP, curses.KEY_DOWN):
            self._move(-1 if k == curses.KEY_UP else 1)
        elif k in self._command_keys():
            self._command(chr(k))

    def _prompt_key(self, k):
        label, text, on_enter = self.prompt
        if k in (10, 13, curses.KEY_ENTER):
            self.prompt = None
            try:
                on_enter(text)
            except ValueError as e:
                self.message = str(e)
        elif k == 27:
            self.prompt = None
        elif k in (curses.KEY_BACKSPACE, 127, 8):
            self.prompt = (label, text[:-1], on_enter)
        elif 32 <= k < 127:
            self.prompt = (label, text + chr(k), on_enter)

    def _set_node_filter(self, text):
        self.node_filter = parse_nodes(text) if text.strip() else None
        self.message = ""

    def _set_type_filter(self, text):
        self.type_filter = parse_types(text) if text.strip() else None
        self.message = ""

    def _visible_nodes(self):
        return [n for n in self.fleet.nodes() if self.node_filter is None or n in self.node_filter]

    def _move(self, step):
        nodes = self._visible_nodes()
        if not nodes:
            return
        if self.selected not in nodes:
            self.selected = nodes[0]
            return
        i = nodes.index(self.selected) + step
        self.selected = nodes[max(0, min(len(nodes) - 1, i))]

    # ------------------------------------------------------------ commands
    def _command_keys(self):
        return [ord(c) for c in "erbglojc"]

    def _command(self, c):
        host = self.source.host
        if host is None:
            self.message = "replay: no interface to send on"
            return
        if self.selected is None:
            self._move(0)
        if self.selected is None:
            self.message = "no node selected"
            return
        n = self.selected
        node = host.node(n)
        if c == "e":
            self._run("estop", lambda: host.send(message_from_fields("ESTOP", active=1), n))
        elif c == "r":
            self._run("release", lambda: host.send(message_from_fields("ESTOP", active=0), n))
        elif c == "b":
            self._run("heartbeat", node.heartbeat)
        elif c == "g":
            self._ask("gpio pin state", 2, lambda a: self._run(
                "gpio %d=%d" % (a[0], a[1]), lambda: node.gpio_write(0, int(a[0]), bool(a[1]))))
        elif c == "l":
            self._ask("led r g b", 3, lambda a: self._run(
                "led %d %d %d" % tuple(a), lambda: node.rgb_led_write(*[int(x) for x in a])))
        elif c == "o":
            self._ask("tone hz ms", 2, lambda a: self._run(
                "tone %d Hz %d ms" % tuple(a), lambda: node.tone_write(0, int(a[0]), int(a[1]))))
        elif c == "c":
            self._ask("cfg read stepper", 1, lambda a: self._run(
                "cfg read %d" % a[0], lambda: node.stepper_cfg_read(int(a[0]))))
        elif c == "j":
            def jog(a):
                motor, rev = int(a[0]), a[1]
                self.confirm = (
                    "jog node %d stepper %d by %g rev? (y/n)" % (n, motor, rev),
                    lambda: self._run("jog %d %+g rev" % (motor, rev), lambda: node.stepper_move(
                        motor, float(rev), 2.0, 10.0, abs_or_rel=_relative())))
            self._ask("jog stepper rev", 2, jog, floats=True)

    def _ask(self, label, count, then, floats=False):
        def parse(text):
            parts = text.replace(",", " ").split()
            if len(parts) != count:
                raise ValueError("%s: %d numbers" % (label, count))
            try:
                then([float(p) if floats else int(p) for p in parts])
            except ValueError:
                raise ValueError("%s: numbers please" % label) from None
        self.prompt = (label, "", parse)

    def _run(self, what, fn):
        # The entry is a one-element list: the worker replaces its text in
        # place (one store), the screen reads it (one load).
        entry = ["node %d %s: ..." % (self.selected, what)]
        self.log.append(entry)

        def work():
            entry[0] = entry[0][:-3] + answer_text(fn)

        threading.Thread(target=work, daemon=True).start()

    # ------------------------------------------------------------ drawing
    def lines(self, now_mono, width):
        """The screen as [(text, attrs)] / [[(text, attr), ...]] lines."""
        out = []
        source_now = self.source.now_ns()
        header = ("NODE ESTOP LIM BTN DOORS " + " ".join(
            "%-12s" % ("STEPPER%d" % i) for i in range(3)) + " " + " ".join(
            "%-12s" % ("SERVO%d" % i) for i in range(3)) + "   AGE")
        out.append([(header, curses.A_BOLD)])
        nodes = self._visible_nodes()
        if self.selected not in nodes and nodes:
            self.selected = nodes[0]
        for n in nodes:
            st = self.fleet.node_state(n)
            cells = ["%s%3d" % (">" if n == self.selected else " ", n),
                     "%5s" % (st["estop"] or "?"), "%3s" % (st["limits"] or "?"),
                     "%3s" % (st["button"] or "?"), "%5s" % (st["doors"] or "?")]
            for kind in ("stepper", "servo"):
                for i in range(3):
                    state, pos = st["axes"].get((kind, i), ("?", None))
                    cells.append("%-4s %7s" % (state, "-" if pos is None else "%.3f" % pos))
            age = (source_now - self.fleet.node_last[n]) / 1e9
            cells.append("%5.1fs" % max(0.0, age))
            attr = curses.A_REVERSE if n == self.selected else 0
            if st["estop"] == "STOP":
                attr |= curses.A_BOLD
            out.append([(" ".join(cells), attr)])
        out.append([("", 0)])
        out.append([("NODE TYPE                        RATE/s   COUNT  FIELDS (sort: %s)"
                     % SORTS[self.sort], curses.A_BOLD)])
        rows = [r for r in self.fleet.rows.values()
                if (self.node_filter is None or r.node in self.node_filter)
                and (self.type_filter is None or r.code in self.type_filter)]
        for r in rows:
            r.update_rate(now_mono)
        key = SORTS[self.sort]
        if key == "node":
            rows.sort(key=lambda r: (r.node, r.code))
        elif key == "type":
            rows.sort(key=lambda r: (_type_name(r.code), r.node))
        elif key == "rate":
            rows.sort(key=lambda r: (-r.rate, r.node, r.code))
        else:
            rows.sort(key=lambda r: -r.ts_ns)
        for r in rows:
            items = r.decoded(now_mono)
            line = [("%4d %-26s %7.1f %7d  " % (r.node, _type_name(r.code), r.rate, r.count), 0)]
            for k, v in items:
                hot = now_mono - r.changed_at.get(k, -1e9) < HIGHLIGHT_S
                line.append(("%s=%s" % (k, v), curses.A_REVERSE if hot else 0))
                line.append((" ", 0))
            out.append(line)
        return out

    def draw(self, scr):
        now = time.monotonic()
        height, width = scr.getmaxyx()
        scr.erase()
        if self.help:
            for y, text in enumerate(HELP.splitlines()[:height]):
                _put(scr, y, 0, text, 0, width)
            scr.noutrefresh()
            curses.doupdate()
            return
        if self.frozen and self.frozen_lines is not None:
            body = self.frozen_lines
        else:
            body = self.lines(now, width)
            if self.frozen:
                self.frozen_lines = body
        bottom = 3 + self.log.maxlen
        for y, line in enumerate(body[:max(0, height - bottom)]):
            x = 0
            for text, attr in line:
                if x >= width:
                    break
                _put(scr, y, x, text, attr, width - x)
                x += len(text)
        y0 = height - bottom
        bus = self.source.bus_line(self.fleet) + ("  FROZEN" if self.frozen else "")
        _put(scr, y0, 0, bus, curses.A_REVERSE, width)
        sel = "node %d" % self.selected if self.selected is not None else "no node"
        _put(scr, y0 + 1, 0, "%s: %s" % (sel, COMMANDS_LINE), 0, width)
        for i, entry in enumerate(list(self.log)):
            _put(scr, y0 + 2 + i, 0, entry[0], 0, width)
        if self.confirm is not None:
            last = self.confirm[0]
        elif self.prompt is not None:
            last = "%s: %s_" % (self.prompt[0], self.prompt[1])
        else:
            filt = []
            if self.node_filter is not None:
                filt.append("nodes %s" % ",".join(map(str, sorted(self.node_filter))))
            if self.type_filter is not None:
                filt.append("types %s" % ",".join(_type_name(c) for c in sorted(self.type_filter)))
            last = self.message or ("filter: " + "; ".join(filt) if filt else "")
        _put(scr, height - 1, 0, last, curses.A_BOLD, width)
        scr.noutrefresh()
        curses.doupdate()

    # ------------------------------------------------------------ loop
    def run(self, scr):
        try:
            curses.curs_set(0)
        except curses.error:
            pass
        scr.nodelay(True)
        scr.keypad(True)
        next_draw = time.monotonic()
        tty = select.poll()
        tty.register(sys.stdout.fileno(), 0)  # the terminal (run() checked): hang-ups only
        while not self.quit:
            now = time.monotonic()
            if now >= next_draw:
                # A terminal that went away (hung up, its SSH session or
                # emulator closed, with SIGHUP ignored or never sent) reads as
                # no key for ever: its descriptor polls as hung up instead.
                if any(ev & (select.POLLHUP | select.POLLERR | select.POLLNVAL)
                       for _, ev in tty.poll(0)):
                    self.hung_up = True
                    return "the terminal hung up"
                self.draw(scr)
                next_draw = now + REDRAW_S
            while True:
                k = scr.getch()
                if k < 0:
                    break
                if k != curses.KEY_RESIZE:
                    self.key(k)
                next_draw = 0.0
            if self.quit:
                break
            taken_at = time.monotonic()
            batch = self.source.take(min(0.02, max(0.0, next_draw - taken_at)))
            if batch:
                self.fleet.feed(batch)
                # At most one pass per LOOP_S while frames flow: they wait in
                # the queue meanwhile and come as one batch, instead of one
                # wake-up (and its system calls) per frame.
                rest = LOOP_S - (time.monotonic() - taken_at)
                if rest > 0:
                    time.sleep(rest)
            if self.source.failure:
                return self.source.failure
        return None


def _type_name(code):
    c = BY_CODE.get(code)
    return c.name if c else "type%d" % code


def _relative():
    import vavazuve  # noqa: PLC0415
    return vavazuve.RELATIVE


def _put(scr, y, x, text, attr, room):
    if room <= 0:
        return
    try:
        scr.addnstr(y, x, text, room, attr)
    except curses.error:
        pass  # the bottom-right cell


_ended_by = []  # the signal that ended the screen


def _terminate(signum, frame):
    _ended_by.append(signum)
    raise SystemExit(128 + signum)


def run(args):
    """The `monitor` sub-command: 0 on quit, 1 with a reason on stderr when
    the interface failed or could not be opened."""
    if args.replay:
        try:
            source = ReplaySource(args.replay, args.speed)
        except (OSError, ValueError) as e:  # ValueError: LogError, TraceError
            print("vartel monitor: %s" % read_error(args.replay, e), file=sys.stderr)
            return 1
    else:
        from .cli._common import CliError  # noqa: PLC0415
        try:
            source = LiveSource(args, scan=not args.no_scan)
        except CliError as e:
            print("vartel monitor: %s" % e, file=sys.stderr)
            return 1
    if not sys.stdout.isatty():
        source.close()
        print("vartel monitor: needs a terminal (use `vartel dump` in pipes)", file=sys.stderr)
        return 1
    from .cli._common import stop_signals  # noqa: PLC0415
    # SIGTERM and SIGHUP (a closed SSH session) end it as q does, through
    # curses.wrapper's restore of the terminal; exit 128 + the signal.
    old = {sig: signal.signal(sig, _terminate) for sig in stop_signals()
           if sig != signal.SIGINT}
    mon = Monitor(source)
    try:
        failure = curses.wrapper(mon.run)
    except curses.error:
        # Restoring a terminal that is gone fails; there is nothing to restore.
        if _ended_by:
            raise SystemExit(128 + _ended_by[0]) from None
        if not mon.hung_up:
            raise
        failure = "the terminal hung up"
    finally:
        for sig, handler in old.items():
            signal.signal(sig, handler)
        source.close()
    if failure:
        try:
            print("vartel monitor: %s" % failure, file=sys.stderr)
        except OSError:
            pass  # stderr was the terminal that hung up
        return 1
    return 0


def add_parser(sub):
    from .cli._common import command_parser  # noqa: PLC0415
    from .cli._common import positive_seconds as arg_positive_seconds  # noqa: PLC0415
    p = command_parser(
        sub, "monitor", "full-screen live view of the fleet, with commands",
        "Shows the fleet on one screen, redrawn at a fixed rate: a row per node (emergency "
        "stop, limit switches, buttons, doors, each axis), the latest decoded fields per "
        "node and type with their rate, and the bus counts; the command pane sends to the "
        "selected node and shows its answer. Keys: ? in the program. Needs a terminal.",
        ["vartel monitor", "vartel monitor -c can1 --no-scan",
         "vartel monitor --replay run.log --speed 4"])
    p.add_argument("--channel", "-c", default="can0", help="CAN interface (default can0)")
    p.add_argument("--interface", "-i", metavar="NAME",
                   help="a python-can interface whose bus CHANNEL names (default: SocketCAN)")
    p.add_argument("--no-scan", action="store_true", help="no heartbeat at start")
    p.add_argument("--replay", metavar="TRACE",
                   help="show a trace (any format decode reads) instead of a bus")
    p.add_argument("--speed", type=arg_positive_seconds, default=1.0,
                   help="replay time factor, 2 = twice as fast (default: 1)")
    p.set_defaults(func=lambda args, out: run(args))
    return p
