"""The monitor's screen (curses): the node table, the message pane, the bus
line and the command pane over a source's frames, redrawn every REDRAW_S;
the keys; the commands to the selected node.

Threads: the screen, the keys and the frames belong to the main thread;
each command runs in a thread of its own and leaves its answer text in the
command log (a deque of one-element lists, the text replaced whole).
"""
from __future__ import annotations

import collections
import curses
import select
import sys
import threading
import time
from typing import Any, Callable, Deque, List, Optional, Sequence, Set, Tuple, Union

import vavazuve

from ...checks import checker
from ...errors import RESULT_NAMES, BusError, NoAnswer, Refused
from ...protocol import describe, message_from_fields
from .busload import BitTimes
from .model import AXES, SORTS, Fleet, Row, match_types, type_name
from .sources import Source

REDRAW_S = 0.2          # screen refresh period
LOOP_S = 0.01           # shortest pass of the main loop while frames flow
LOG_LINES = 4           # commands and answers kept in the command pane
SMALL_LOG_LINES = 2     # and shown on a screen under TALL_ROWS rows
TALL_ROWS = 30
HSCROLL_COLS = 16       # a Left/Right step of the message pane's fields
JOG_REV_S = 2.0         # a jog's top speed, rev/s
JOG_REV_S2 = 10.0       # and its acceleration, rev/s^2

ESCAPE = 27
ENTER_KEYS = (10, 13, curses.KEY_ENTER)
BACKSPACE_KEYS = (curses.KEY_BACKSPACE, 127, 8)

HELP = """\
keys
  Up/Down   select a node          n  filter nodes (1,3-5; empty: all)
  f, space  freeze / unfreeze      t  filter types (names or parts of them)
  s         sort messages          ?  this help      q, Ctrl-C  quit
  PgUp/PgDn scroll the messages    Home/End  their top / bottom
  Left/Right scroll the fields (and the axes on a narrow screen)
  x         raw view: the bytes, those that changed since the row's
            previous frame in reverse video
commands to the selected node (answer in the command pane)
  e  emergency stop      r  release stop     b  heartbeat
  g  GPIO write          l  LED colour       o  tone
  j  stepper jog (asks)  c  configuration read
press any key"""

# The keys line, the longest that fits the screen.
COMMANDS_LINES = (
    "[e]stop [r]elease [b]eat [g]pio [l]ed t[o]ne [j]og [c]fg  [n]odes [t]ypes [s]ort "
    "[f]reeze [x]raw PgUp/PgDn Left/Right [?] [q]uit",
    "[e]stop [r]el [b]eat [g]pio [l]ed t[o]ne [j]og [c]fg [x]raw PgUp/PgDn <>",
    "[e]stop [r]el [b]eat [j]og [x]raw PgUp/PgDn <> [?]")
NODE_HEAD = "NODE ESTOP LIM BTN DOORS    AGE"
NODE_FIXED = len(NODE_HEAD)
AXIS_CELL = 12  # "idle   0.000"
COMMAND_KEYS = "erbglojc"

# A line of the screen: pieces of text, each with its curses attributes.
Line = List[Tuple[str, int]]
Prompt = Tuple[str, str, Callable[[str], None]]  # (label, text so far, on_enter)


def answer_text(fn: Callable[[], Any]) -> str:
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


class Monitor:
    """The screen over a source; `run(stdscr)` until quit or failure.
    `parse_nodes(text)`: the node filter's parser (ValueError with the
    reason)."""

    def __init__(self, source: Source, parse_nodes: Callable[[str], Set[int]],
                 bit_times: Optional[BitTimes] = None) -> None:
        self.source = source
        self.parse_nodes = parse_nodes
        self.fleet = Fleet(bit_times)
        self.scroll = 0   # the message pane's first row shown
        self.hscroll = 0  # Left/Right steps
        self.raw = False  # the raw view: bytes instead of fields
        self.width = 200  # of the screen, set by draw
        self.page = 1     # message rows on the screen, set by draw
        self.node_filter: Optional[Set[int]] = None
        self.type_filter: Optional[Set[int]] = None
        self.sort = 0
        self.frozen = False
        self.frozen_lines: Optional[List[Line]] = None
        self.help = False
        self.selected: Optional[int] = None
        self.prompt: Optional[Prompt] = None
        self.confirm: Optional[Tuple[str, Callable[[], None]]] = None  # (question, action)
        self.log: Deque[List[str]] = collections.deque(maxlen=LOG_LINES)
        self.message = ""
        self.quit = False
        self.hung_up = False

    # ------------------------------------------------------------ keys
    def key(self, k: int) -> None:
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
        elif k in (curses.KEY_NPAGE, curses.KEY_PPAGE):
            self.scroll = max(0, self.scroll + (1 if k == curses.KEY_NPAGE else -1) * max(
                1, self.page - 1))
        elif k == curses.KEY_HOME:
            self.scroll = 0
        elif k == curses.KEY_END:
            self.scroll = 1 << 30  # clamped at the next draw
        elif k in (curses.KEY_LEFT, curses.KEY_RIGHT):
            self.hscroll = max(0, self.hscroll + (1 if k == curses.KEY_RIGHT else -1))
        elif k == ord("x"):
            self.raw, self.hscroll = not self.raw, 0
        elif 0 <= k < 256 and chr(k) in COMMAND_KEYS:
            self._command(chr(k))

    def _prompt_key(self, k: int) -> None:
        assert self.prompt is not None
        label, text, on_enter = self.prompt
        if k in ENTER_KEYS:
            self.prompt = None
            try:
                on_enter(text)
            except ValueError as e:
                self.message = str(e)
        elif k == ESCAPE:
            self.prompt = None
        elif k in BACKSPACE_KEYS:
            self.prompt = (label, text[:-1], on_enter)
        elif 32 <= k < 127:
            self.prompt = (label, text + chr(k), on_enter)

    def _set_node_filter(self, text: str) -> None:
        self.node_filter = self.parse_nodes(text) if text.strip() else None
        self.message = ""

    def _set_type_filter(self, text: str) -> None:
        self.type_filter = match_types(text) if text.strip() else None
        self.message = ""

    def _visible_nodes(self) -> List[int]:
        return self.fleet.nodes(self.node_filter)

    def _move(self, step: int) -> None:
        nodes = self._visible_nodes()
        if not nodes:
            return
        if self.selected not in nodes:
            self.selected = nodes[0]
            return
        i = nodes.index(self.selected) + step
        self.selected = nodes[max(0, min(len(nodes) - 1, i))]

    # ------------------------------------------------------------ commands
    def _command(self, c: str) -> None:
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
            def jog(a: Sequence[Union[int, float]]) -> None:
                motor, rev = int(a[0]), a[1]
                try:  # the host's own checks, before the question
                    checker("stepper_move")(motor, float(rev), JOG_REV_S, JOG_REV_S2,
                                            vavazuve.RELATIVE, False)
                except (TypeError, ValueError) as e:
                    self.message = "jog: %s" % str(e).split(": ", 1)[-1]
                    return
                self.confirm = (
                    "jog node %d stepper %d by %g rev? (y/n)" % (n, motor, rev),
                    lambda: self._run("jog %d %+g rev" % (motor, rev), lambda: node.stepper_move(
                        motor, float(rev), JOG_REV_S, JOG_REV_S2, abs_or_rel=vavazuve.RELATIVE)))
            self._ask("jog stepper rev", 2, jog, floats=True)

    def _ask(self, label: str, count: int,
             then: Callable[[Sequence[Union[int, float]]], None], floats: bool = False) -> None:
        def parse(text: str) -> None:
            parts = text.replace(",", " ").split()
            if len(parts) != count:
                raise ValueError("%s: %d numbers" % (label, count))
            try:
                values = [float(p) if floats else int(p) for p in parts]
            except ValueError:
                raise ValueError("%s: numbers please" % label) from None
            then(values)
        self.prompt = (label, "", parse)

    def _run(self, what: str, fn: Callable[[], Any]) -> None:
        # The entry is a one-element list: the worker replaces its text in
        # place (one store), the screen reads it (one load).
        entry = ["node %d %s: ..." % (self.selected or 0, what)]
        self.log.append(entry)

        def work() -> None:
            entry[0] = entry[0][:-3] + answer_text(fn)

        threading.Thread(target=work, daemon=True).start()

    # ------------------------------------------------------------ drawing
    def node_lines(self, width: int, room: int) -> List[Line]:
        """The node table: a header and a row per node. Where the axes do
        not fit beside the fixed columns (NODE to AGE), they fold onto
        continuation lines when all of those fit in `room` lines, or else
        scroll with Left/Right, whole axes at a time: none is cut. More
        nodes than `room` lines: the rows around the selected node."""
        source_now = self.source.now_ns()
        nodes = self._visible_nodes()
        if self.selected not in nodes and nodes:
            self.selected = nodes[0]
        heads = ["%-*s" % (AXIS_CELL, "%s%d" % (kind, i))
                 for kind in ("STEPPER", "SERVO") for i in range(AXES)]
        per_line = max(1, (width - NODE_FIXED) // (AXIS_CELL + 1))
        folds = -(-len(heads) // per_line)
        if folds > 1 and (1 + len(nodes)) * folds > room:
            # No room to fold: one line each, the axes from the scroll on.
            first = min(self.hscroll, len(heads) - per_line)
            shown, folds = list(range(first, first + per_line)), 1
        else:
            shown = list(range(len(heads)))
        rows: List[Tuple[List[str], List[str], int]] = [
            ([NODE_HEAD], [heads[i] for i in shown], curses.A_BOLD)]
        for n in nodes:
            st = self.fleet.node_state(n)
            age = max(0.0, (source_now - self.fleet.node_last[n]) / 1e9)
            fixed = "%s%3d %5s %3s %3s %5s %5.1fs" % (
                ">" if n == self.selected else " ", n, st.estop or "?", st.limits or "?",
                st.button or "?", st.doors or "?", age)
            cells = []
            for kind in ("stepper", "servo"):
                for i in range(AXES):
                    state, pos = st.axes.get((kind, i), ("?", None))
                    cells.append("%-4s %7s" % (state, "-" if pos is None else "%.3f" % pos))
            attr = curses.A_REVERSE if n == self.selected else 0
            if st.estop == "STOP":
                attr |= curses.A_BOLD
            rows.append(([fixed], [cells[i] for i in shown], attr))
        if 1 + len(nodes) > room > 1 and self.selected in nodes:
            # More nodes than lines: the rows around the selected one (Up/Down).
            keep = room - 1
            first = max(0, min(nodes.index(self.selected) - keep // 2, len(nodes) - keep))
            rows = rows[:1] + rows[1 + first:1 + first + keep]
        out: List[Line] = []
        for fixed_part, cells, attr in rows:
            for j in range(folds):
                part = cells[j * per_line:(j + 1) * per_line]
                lead = fixed_part[0] if j == 0 else " " * NODE_FIXED
                out.append([(" ".join([lead] + part).rstrip(), attr)])
        return out

    def message_line(self, r: Row, type_w: int, now_mono: float) -> Line:
        """One row of the message pane: node, type, rate, count, then the
        fields (or, in the raw view, the bytes), from the horizontal
        scroll on."""
        head = "%4d %-*s %7.1f %7d  " % (r.node, type_w, type_name(r.code), r.rate, r.count)
        items: Line = []
        if self.raw:
            hot = r.changed_bytes(now_mono)
            items.append(("%2d: " % len(r.data), 0))
            for i, b in enumerate(r.data):
                items.append(("%02x" % b, curses.A_REVERSE if i in hot else 0))
                items.append((" ", 0))
        else:
            r.changed_bytes(now_mono)  # keeps the byte marks current for the raw view
            hot_fields = r.highlighted(now_mono)
            for k, v in r.decoded(now_mono):
                items.append(("%s=%s" % (k, v), curses.A_REVERSE if k in hot_fields else 0))
                items.append((" ", 0))
        skip = self.hscroll * HSCROLL_COLS
        line: Line = [(head, 0)]
        for text, attr in items:
            if skip >= len(text):
                skip -= len(text)
                continue
            line.append((text[skip:], attr))
            skip = 0
        return line

    def lines(self, now_mono: float, width: int = 200, height: int = 50) -> List[Line]:
        """The node table and the message pane as lines of (text, attrs),
        for a body of `height` lines: the message pane scrolled to
        `scroll` (kept within its rows)."""
        out = self.node_lines(width, max(1, height - 4))
        rows = self.fleet.message_rows(self.source.now_ns(), SORTS[self.sort], self.node_filter,
                                       self.type_filter)
        if len(out) + 6 <= height:
            out.append([("", 0)])
        self.page = max(1, height - len(out) - 1)
        self.scroll = max(0, min(self.scroll, len(rows) - self.page))
        shown = rows[self.scroll:self.scroll + self.page]
        type_w = max([4] + [len(type_name(r.code)) for r in shown])
        where = ("rows %d-%d of %d" % (self.scroll + 1, self.scroll + len(shown), len(rows))
                 if len(shown) < len(rows) else "%d rows" % len(rows))
        out.append([("NODE %-*s  RATE/s   COUNT  %s (sort: %s, %s%s)" % (
            type_w, "TYPE", "BYTES" if self.raw else "FIELDS", SORTS[self.sort], where,
            ", right %d" % (self.hscroll * HSCROLL_COLS) if self.hscroll else ""),
            curses.A_BOLD)])
        out.extend(self.message_line(r, type_w, now_mono) for r in shown)
        return out

    def draw(self, scr: Any) -> None:
        now = time.monotonic()
        height, width = scr.getmaxyx()
        self.width = width
        scr.erase()
        if self.help:
            for y, text in enumerate(HELP.splitlines()[:height]):
                _put(scr, y, 0, text, 0, width)
            scr.noutrefresh()
            curses.doupdate()
            return
        log_lines = LOG_LINES if height >= TALL_ROWS else SMALL_LOG_LINES
        bottom = 4 + log_lines
        if self.frozen and self.frozen_lines is not None:
            body = self.frozen_lines
        else:
            body = self.lines(now, width, max(0, height - bottom))
            if self.frozen:
                self.frozen_lines = body
        # The load line, like the bus line, keeps counting while frozen.
        bits_s, share = self.fleet.load(self.source.now_ns())
        load_text = "load %s bit/s  %.1f%% of %s" % (
            _si(bits_s), 100 * share, self.fleet.bit_times.describe())
        for y, line in enumerate(body[:max(0, height - bottom)]):
            x = 0
            for text, attr in line:
                if x >= width:
                    break
                _put(scr, y, x, text, attr, width - x)
                x += len(text)
        y0 = height - bottom
        bus = self.source.bus_line(self.fleet) + ("  FROZEN" if self.frozen else "")
        if len(bus) > width:
            bus = bus.replace("  ", " ")
        _put(scr, y0, 0, bus, curses.A_REVERSE, width)
        _put(scr, y0 + 1, 0, load_text + ("  RAW" if self.raw else ""), 0, width)
        sel = "node %d" % self.selected if self.selected is not None else "no node"
        keys = next((k for k in COMMANDS_LINES if len(sel) + 2 + len(k) <= width),
                    COMMANDS_LINES[-1])
        _put(scr, y0 + 2, 0, "%s: %s" % (sel, keys), 0, width)
        for i, entry in enumerate(list(self.log)[-log_lines:]):
            _put(scr, y0 + 3 + i, 0, entry[0], 0, width)
        _put(scr, height - 1, 0, self._last_line(), curses.A_BOLD, width)
        scr.noutrefresh()
        curses.doupdate()

    def _last_line(self) -> str:
        """The question, the prompt, a message, or the filters."""
        if self.confirm is not None:
            return self.confirm[0]
        if self.prompt is not None:
            return "%s: %s_" % (self.prompt[0], self.prompt[1])
        filt = []
        if self.node_filter is not None:
            filt.append("nodes %s" % ",".join(map(str, sorted(self.node_filter))))
        if self.type_filter is not None:
            filt.append("types %s" % ",".join(type_name(c) for c in sorted(self.type_filter)))
        return self.message or ("filter: " + "; ".join(filt) if filt else "")

    # ------------------------------------------------------------ loop
    def run(self, scr: Any) -> Optional[str]:
        """Until q (None) or the source's or terminal's failure (its reason)."""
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
                self.fleet.feed(batch, self.source.now_ns())
                # At most one pass per LOOP_S while frames flow: they wait in
                # the queue meanwhile and come as one batch, instead of one
                # wake-up (and its system calls) per frame.
                rest = LOOP_S - (time.monotonic() - taken_at)
                if rest > 0:
                    time.sleep(rest)
            if self.source.failure:
                return self.source.failure
        return None


def _si(value: float) -> str:
    """12345.6 -> '12.3k', as bit rates are written."""
    for scale, suffix in ((1e6, "M"), (1e3, "k")):
        if value >= scale:
            return "%.1f%s" % (value / scale, suffix)
    return "%.0f" % value


def _put(scr: Any, y: int, x: int, text: str, attr: int, room: int) -> None:
    if room <= 0:
        return
    try:
        scr.addnstr(y, x, text, room, attr)
    except curses.error:
        pass  # the bottom-right cell
