"""`python3 -m vartel COMMAND ...`: traffic tools on the can-utils formats.

    dump     live decoded view of the bus (text or --json lines)
    record   write the traffic as a candump -L log (canplayer reads it), or
             pcapng (Wireshark), ASC, BLF, CSV, SQLite, TRC
    decode   decode a trace (candump, or python-can's formats) to text, JSON or CSV
    replay   send a trace back with its original timing
    convert  copy a trace into another format
    scan     heartbeat; list the nodes that answer with their status
    export   the protocol as a DBC or KCD description for CAN tools
    flash    firmware update of one node through its bootloader
    monitor  full-screen live view of the fleet, with a command pane
    plot     time series of decoded fields of a log, to PNG/SVG
    sim      start the bundled node simulator on an interface

Results go to stdout; progress, warnings and errors to stderr. Every
command exits 0 on success, 1 with a one-line reason on bad input or a
failed operation, 2 on a usage error.
"""
import argparse
import csv
import io
import json
import logging
import os
import signal
import stat
import sys
import time

from .. import _native, candump, firmware, traces
from .._logging import route_logging
from .. import flash as flashing
from ..protocol import NotOurs, decode, describe, flat, flat_columns, to_dict

from ..wire import CANFD_BRS, CANFD_FDF, node_of, type_of  # noqa: E402
from ._common import (CliError, command_parser, nonneg_int, open_host, parse_node, parse_nodes,
                      parse_types as arg_types, positive_seconds, stop_signals)


# ---------------------------------------------------------------------------
# Output of decoded frames (shared by dump and decode)


def _stamp(ts_ns):
    if ts_ns is None:
        return "(-)"
    sec, ns = divmod(int(ts_ns), 1000000000)
    return "(%010d.%06d)" % (sec, ns // 1000)


def text_line(ts_ns, channel, can_id, data, fd, flags):
    """The text line of one frame: time, interface, then the decoded
    message, or the raw frame and why it is not ours."""
    head = "%s %s" % (_stamp(ts_ns), channel or "-")
    try:
        msg = decode(can_id, data, ts_ns)
    except NotOurs as e:
        return "%s %s  not ours: %s" % (head, candump.format_frame(can_id, data, fd, flags),
                                        e.reason)
    return "%s %s" % (head, describe(msg))


def json_object(ts_ns, channel, can_id, data, fd, flags):
    try:
        msg = decode(can_id, data, ts_ns)
    except NotOurs as e:
        d = {"timestamp_ns": ts_ns, "channel": channel,
             "frame": candump.format_frame(can_id, data, fd, flags), "not_ours": e.reason}
        return d
    d = to_dict(msg)
    if ts_ns is None:
        d["timestamp_ns"] = None
    d["channel"] = channel
    d.move_to_end("channel", last=False)
    d.move_to_end("timestamp_ns", last=False)
    return d


class Filter:
    """`types`/`nodes`: sets of codes and node ids (from --types/--nodes), or
    None for no filter on that part."""

    def __init__(self, types=None, nodes=None):
        self.types = types
        self.nodes = nodes

    def passes(self, can_id):
        """Frames that are not ours pass only without a filter."""
        if self.types is None and self.nodes is None:
            return True
        if can_id & (candump.CAN_EFF_FLAG | candump.CAN_RTR_FLAG | candump.CAN_ERR_FLAG):
            return False
        if self.types is not None and type_of(can_id) not in self.types:
            return False
        return self.nodes is None or node_of(can_id) in self.nodes


# ---------------------------------------------------------------------------
# Live commands (need the host layer)


def _is_fd(frame):
    return bool(frame.flags & CANFD_FDF) or len(frame.data) > 8


def _raw_frames(host, args, keep=None, ready=None):
    """Raw frames for which `keep(frame)` is true (all without it), until
    --count of them or --seconds have passed. `ready()` is called once the
    subscription takes frames."""
    deadline = time.monotonic() + args.seconds if args.seconds else None
    got = 0
    with host.subscribe(raw=True) as sub:
        if ready is not None:
            ready()
        while args.count is None or got < args.count:
            wait = 0.2
            if deadline is not None:
                wait = min(wait, deadline - time.monotonic())
                if wait <= 0:
                    return
            frame = sub.receive(timeout=wait)
            if frame is None or (keep is not None and not keep(frame)):
                continue
            got += 1
            yield frame


def cmd_dump(args, out):
    filt = Filter(args.types, args.nodes)
    with open_host(args) as host:
        for f in _raw_frames(host, args, keep=lambda f: filt.passes(f.can_id)):
            fd = _is_fd(f)
            if args.json:
                line = json.dumps(json_object(f.timestamp_ns, args.channel, f.can_id, f.data, fd,
                                              f.flags))
            else:
                line = text_line(f.timestamp_ns, args.channel, f.can_id, f.data, fd, f.flags)
            out.write(line + "\n")
            out.flush()
    return 0


# record: the socket's receive buffer and its own queue, both large so that
# a burst the disk cannot take at once waits in memory instead of being lost.
RECORD_RCVBUF_BYTES = 64 << 20
RECORD_QUEUE_FRAMES = 1 << 20
RECORD_BATCH_FRAMES = 4096
IDLE_S = 0.2  # a receive wait this long without frames: flush the output
FLUSH_S = 1.0  # and at least this often while frames keep coming


class _StopOnSignal:
    """While active, stop_signals() only set `signum`: the loop that checks
    it ends at a frame boundary and the output stays whole. Outside the main
    thread (no handlers there) it does nothing."""

    def __init__(self):
        self.signum = None
        self._old = {}

    def __enter__(self):
        for sig in stop_signals():
            try:
                self._old[sig] = signal.signal(sig, self._take)
            except ValueError:  # not the main thread
                break
        return self

    def _take(self, signum, _frame):
        self.signum = signum

    def __exit__(self, *exc):
        for sig, old in self._old.items():
            signal.signal(sig, old)


def _say(text):
    """A progress or summary line on stderr; a terminal gone (a closed SSH
    session: EIO) does not stop the command from ending cleanly."""
    try:
        print(text, file=sys.stderr, flush=True)
    except OSError:
        pass


def _record_lines(batch, channel):
    line = candump.format_log_line
    return "".join(line(f.timestamp_ns, channel, f.can_id, f.data, _is_fd(f), f.flags) + "\n"
                   for f in batch)


class _WriteFailed(Exception):
    """The log could not be written (`error`: the OSError)."""

    def __init__(self, error):
        super().__init__(error)
        self.error = error


class _LogWriter:
    """The output of record, written by its own buffer of BUFFER_BYTES
    straight to the descriptor, so that it knows how much reached the file:
    `lines` counts the complete lines written. A write error becomes
    _WriteFailed (a closed pipe stays BrokenPipeError); the file of its own
    is then cut back to its last complete line, so that it holds exactly
    `lines` frames and no frame cut short."""

    BUFFER_BYTES = 1 << 16

    def __init__(self, path, out):
        self.path = path
        self.own = path != "-"
        self.lines = 0
        self._size = 0      # bytes in the file
        self._whole = 0     # bytes up to the end of its last complete line
        self._pending = []  # bytes not written yet
        self._pending_bytes = 0
        self._text = None   # an output without a descriptor (a test's StringIO)
        try:
            if self.own:
                self.fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC,
                                  0o666)
            else:
                out.flush()
                self.fd = out.fileno()
        except OSError as e:
            raise CliError("cannot write %s: %s" % (path, e.strerror)) from None
        except (AttributeError, ValueError, io.UnsupportedOperation):
            self.fd, self._text = -1, out
        self.failed = False

    def write(self, text):
        data = text.encode("ascii", "replace")
        self._pending.append(data)
        self._pending_bytes += len(data)
        if self._pending_bytes >= self.BUFFER_BYTES:
            self.flush()

    def write_frames(self, batch, channel):
        self.write(_record_lines(batch, channel))

    def flush(self):
        if not self._pending:
            return
        data = b"".join(self._pending)
        self._pending, self._pending_bytes = [], 0
        if self._text is not None:
            self._text.write(data.decode("ascii"))
            self.lines += data.count(b"\n")
            return
        view = memoryview(data)
        done = 0
        try:
            while done < len(data):
                done += os.write(self.fd, view[done:])
        except BrokenPipeError:
            raise
        except OSError as e:
            self.failed = True
            self._wrote(data[:done])
            self._cut_to_whole_lines()
            raise _WriteFailed(e) from None
        self._wrote(data)

    def _wrote(self, data):
        self.lines += data.count(b"\n")
        end = data.rfind(b"\n")
        if end >= 0:
            self._whole = self._size + end + 1
        self._size += len(data)

    def _cut_to_whole_lines(self):
        if self.own and self._size > self._whole:
            try:
                os.ftruncate(self.fd, self._whole)
            except OSError:
                pass  # the line cut short stays: decode reports it

    def close(self):
        """Writes what is left and closes a file of its own; after a failed
        write, quietly."""
        try:
            if not self.failed:
                self.flush()
        finally:
            if self.own:
                try:
                    os.close(self.fd)
                except OSError as e:
                    if not self.failed:
                        self.failed = True
                        raise _WriteFailed(e) from None


class _TraceTarget:
    """The output of record in another tool's format (traces.TraceWriter);
    the same calls as _LogWriter."""

    def __init__(self, path, fmt):
        if path == "-":
            raise CliError("record --format %s writes a file, not stdout" % fmt)
        try:
            self.writer = traces.TraceWriter(path, fmt)
        except traces.TraceError as e:
            raise CliError(str(e)) from None
        except OSError as e:
            raise CliError("cannot write %s: %s" % (path, e.strerror or e)) from None
        self.failed = False

    @property
    def lines(self):
        """Frames in the file (exact for pcapng; python-can's writers buffer
        on their own: there the frames handed to them)."""
        return self.writer.written

    def write_frames(self, batch, channel):
        frame = candump.LogFrame
        try:
            for f in batch:
                self.writer.write(frame(f.timestamp_ns, channel, f.can_id, f.data, _is_fd(f),
                                        f.flags, 0))
        except traces.TraceError as e:
            self.failed = True
            raise CliError(str(e)) from None
        except OSError as e:
            self.failed = True
            raise _WriteFailed(e) from None

    def flush(self):
        try:
            self.writer.flush()
        except OSError as e:
            self.failed = True
            raise _WriteFailed(e) from None

    def close(self):
        try:
            self.writer.close()
        except OSError as e:
            if not self.failed:
                raise _WriteFailed(e) from None


def _output_format(path, fmt):
    if fmt is not None:
        return fmt
    if path == "-":
        return "candump"
    try:
        return traces.format_of(path)
    except traces.TraceError:
        return "candump"


def cmd_record(args, out):
    # The interface first: a bad --channel must not truncate the output file.
    host = open_host(args, rcvbuf_bytes=RECORD_RCVBUF_BYTES, queue_size=1)
    counts = {"frames": 0, "kernel": 0, "queue": 0}
    failure = None
    target = None
    try:
        fmt = _output_format(args.output, args.format)
        target = _LogWriter(args.output, out) if fmt == "candump" else \
            _TraceTarget(args.output, fmt)
        try:
            with _StopOnSignal() as stop, \
                    host.subscribe(raw=True, queue_size=RECORD_QUEUE_FRAMES) as sub:
                _say("record: recording %s to %s" % (args.channel, args.output))
                try:
                    _record_loop(args, sub, target, stop, counts)
                finally:
                    counts["queue"] = sub.dropped
                    counts["kernel"] = host.stats.dropped_kernel
        except _WriteFailed as e:
            failure = e.error
        finally:
            try:
                target.close()
            except _WriteFailed as e:
                failure = failure or e.error
    finally:
        host.close()
        dropped = counts["kernel"] + counts["queue"]
        # The frames in the file, not those taken: after a write error the
        # rest never reached it.
        written = counts["frames"] if target is None else target.lines
        _say("record: %d frames, %d dropped (kernel %d, queue %d)"
             % (written, dropped, counts["kernel"], counts["queue"]))
    if failure is not None:
        raise CliError("cannot write %s: %s; the log ends early"
                       % (args.output, failure.strerror or failure))
    if dropped and not args.allow_drops:
        raise CliError("%d frames were lost (--allow-drops to accept that)" % dropped)
    return 0


def _record_loop(args, sub, target, stop, counts):
    """Takes frames in batches and writes them until --count, --seconds or a
    signal; then writes what the queue still holds (up to --count) and
    flushes. `counts["frames"]` is the number of frames handed to `target`
    (`target.lines`: of those, the ones in the file)."""
    deadline = time.monotonic() + args.seconds if args.seconds else None
    channel = args.channel

    def left():
        if args.count is None:
            return RECORD_BATCH_FRAMES
        return min(RECORD_BATCH_FRAMES, args.count - counts["frames"])

    flushed = time.monotonic()
    while stop.signum is None and left() > 0:
        wait = IDLE_S
        now = time.monotonic()
        if deadline is not None:
            wait = min(wait, deadline - now)
            if wait <= 0:
                break
        batch = sub.receive_batch(left(), wait)
        if batch:
            target.write_frames(batch, channel)
            counts["frames"] += len(batch)
        # On disk within FLUSH_S under a trickle too, not only when idle.
        if not batch or now - flushed > FLUSH_S:
            target.flush()
            flushed = now
    # Frames already taken from the bus are written, not lost, at the stop.
    while left() > 0:
        batch = sub.receive_batch(left(), 0)
        if not batch:
            break
        target.write_frames(batch, channel)
        counts["frames"] += len(batch)
    target.flush()


class _LogReader:
    """The frames of a log file (or stdin for "-"), read line by line.

    Unreadable lines are skipped: each is reported on stderr (the first
    MAX_REPORTED of them) and counted in `bad`. An unterminated last line
    (a log cut off, e.g. by a full disk) is skipped too, reported, and
    counted in `cut`: the file is damaged (a frame written is lost), as a
    pcapng file cut inside a block is. A line too long is unreadable; a
    "line" of MAX_UNBROKEN_CHARS without an end (binary data, /dev/zero)
    stops the reading with CliError."""

    MAX_REPORTED = 10

    def __init__(self, path, command, fmt=None):
        self.path = path
        self.name = "<stdin>" if path == "-" else path
        self.command = command
        self.bad = 0
        self.cut = 0
        self.format = _input_format(path, fmt)
        if self.format != "candump":
            # Another tool's trace, through python-can's reader (or ours).
            if not os.path.exists(path):
                raise CliError("cannot read %s: No such file or directory" % path)
            self.fh = None
            self.interactive = False
            return
        try:
            if path == "-":
                self.fh = sys.stdin
                reconfigure = getattr(self.fh, "reconfigure", None)
                if reconfigure is not None:  # bytes that are not UTF-8, as from a file
                    reconfigure(errors="replace")
            else:
                self.fh = open(path, "r", errors="replace")
        except OSError as e:
            raise CliError("cannot read %s: %s" % (path, e.strerror)) from None
        self.interactive = not _is_regular(self.fh)

    def close(self):
        if self.fh is not None and self.fh is not sys.stdin:
            self.fh.close()

    def __iter__(self):
        if self.format != "candump":
            try:
                yield from traces.read_trace(self.path, self.format)
            except traces.TraceError as e:
                raise CliError(str(e)) from None
            except OSError as e:
                raise CliError("cannot read %s: %s" % (self.path, e.strerror or e)) from None
            return
        parse = candump.parse_line
        lineno = 0
        try:
            for lineno, line in candump.lines_of(self.fh):
                if isinstance(line, candump.LogError):  # too long: skipped
                    self._bad(line)
                    continue
                if not line.endswith("\n") and line.strip():
                    # Only the last line can lack its newline: a log cut off
                    # there (a full disk, a killed writer). Even when it reads,
                    # it may be a shorter frame than the one written: skipped.
                    self._cut(lineno)
                    continue
                try:
                    frame = parse(line, lineno)
                except candump.LogError as e:
                    self._bad(e)
                    continue
                if frame is not None:
                    yield frame
        except candump.NotALog as e:
            raise CliError("%s line %d: %s" % (self.name, e.lineno, e.reason)) from None
        except OSError as e:
            raise CliError("cannot read %s after line %d: %s"
                           % (self.name, lineno, e.strerror or e)) from None

    CHUNK_CHARS = 1 << 18

    def text_lines(self, filt, form="text", columns=()):
        """The output lines of a candump log's frames that pass `filt`, with
        their newlines, in pieces of many lines: for `form` "text"
        text_line(), "json" json.dumps(json_object()), "csv" the rows of
        flat(json_object()) under the header `columns`. The common line is
        read and decoded by the native module, every other line as iterating
        the reader would. For a file (or stdin from one); a pipe or terminal,
        which must see each line at once, iterates instead."""
        types = _mask(filt.types, 64)
        nodes = _mask(filt.nodes, 32)
        columns = list(columns)
        decode_text = _native.decode_log_text
        lineno = 0  # lines before the current chunk
        pending = ""  # the start of a line (at most MAX_LINE_CHARS)
        skipped = -1  # characters of a too long line read so far; -1: none
        try:
            while True:
                chunk = self.fh.read(self.CHUNK_CHARS)
                if not chunk:
                    break
                if skipped >= 0:  # reading on to the end of a line too long
                    nl = chunk.find("\n")
                    if nl < 0:
                        skipped += len(chunk)
                        if skipped > candump.MAX_UNBROKEN_CHARS:
                            raise CliError("%s line %d: no line end within %d characters: not "
                                           "a text log" % (self.name, lineno + 1,
                                                           candump.MAX_UNBROKEN_CHARS))
                        continue
                    chunk = chunk[nl + 1:]
                    skipped = -1
                    lineno += 1
                    self._too_long(lineno)
                if pending:
                    chunk = pending + chunk
                end = chunk.rfind("\n") + 1
                pending = chunk[end:]
                if end:
                    data = chunk[:end].encode("utf-8", "surrogatepass")
                    text, others, count = decode_text(data, types, nodes, form, columns)
                    if not others:
                        yield text
                    else:
                        yield from self._merge(filt, _line_writer(form, columns), text, others,
                                               data, lineno)
                    lineno += count
                if len(pending) > candump.MAX_LINE_CHARS:  # reported at its end
                    skipped, pending = len(pending), ""
        except OSError as e:
            raise CliError("cannot read %s after line %d: %s"
                           % (self.name, lineno, e.strerror or e)) from None
        if skipped >= 0:
            self._too_long(lineno + 1)
        elif pending.strip():
            self._cut(lineno + 1)

    def _too_long(self, lineno):
        self._bad(candump.LogError(lineno, "line longer than %d characters"
                                   % candump.MAX_LINE_CHARS))

    def _merge(self, filt, write_line, text, others, data, lineno):
        """`text` with the lines the native reader left, read here, in place."""
        at = 0
        for out_at, index, begin, end in others:
            yield text[at:out_at]
            at = out_at
            line = data[begin:end].decode("utf-8", "surrogatepass")
            try:
                f = candump.parse_line(line, lineno + index + 1)
            except candump.LogError as e:
                self._bad(e)
                continue
            if f is not None and filt.passes(f.can_id):
                yield write_line(f)
        yield text[at:]

    def _cut(self, lineno):
        self.cut += 1
        print("vartel %s: %s line %d: incomplete last line (no newline) skipped"
              % (self.command, self.name, lineno), file=sys.stderr)

    def _bad(self, e):
        self.bad += 1
        if self.bad <= self.MAX_REPORTED:
            print("vartel %s: %s line %d: %s" % (self.command, self.name, e.lineno, e.reason),
                  file=sys.stderr)

    def verdict(self):
        """0 when every line read, else 1 (after a summary line)."""
        if not self.bad:
            return 1 if self.cut else 0
        if self.bad > self.MAX_REPORTED:
            print("vartel %s: %s: %d unreadable lines skipped in all"
                  % (self.command, self.name, self.bad), file=sys.stderr)
        return 1


def _line_writer(form, columns):
    """A function LogFrame -> its output line in `form` (see text_lines)."""
    if form == "json":
        return lambda f: json.dumps(json_object(f.timestamp_ns, f.channel, f.can_id, f.data,
                                                f.fd, f.flags)) + "\n"
    if form == "csv":
        buf = io.StringIO()
        writer = csv.DictWriter(buf, columns, lineterminator="\n")

        def row(f):
            buf.seek(0)
            buf.truncate()
            writer.writerow(flat(json_object(f.timestamp_ns, f.channel, f.can_id, f.data, f.fd,
                                             f.flags)))
            return buf.getvalue()
        return row
    return lambda f: text_line(f.timestamp_ns, f.channel, f.can_id, f.data, f.fd,
                               f.flags) + "\n"


def _mask(codes, bits):
    """A bit mask of a set of codes, every bit for None (no filter)."""
    if codes is None:
        return (1 << bits) - 1
    mask = 0
    for code in codes:
        if 0 <= code < bits:
            mask |= 1 << code
    return mask


def _input_format(path, fmt):
    """The trace format of an input: --format, else the file's suffix; a
    name without a known suffix (and stdin) is a candump log."""
    if fmt is not None:
        return fmt
    if path == "-":
        return "candump"
    try:
        return traces.format_of(path)
    except traces.TraceError:
        return "candump"


def _is_regular(fh):
    try:
        return stat.S_ISREG(os.fstat(fh.fileno()).st_mode)
    except (OSError, ValueError, AttributeError, io.UnsupportedOperation):
        return False


def _csv_columns(types):
    columns = ["timestamp_ns", "channel", "node", "command", "tag"]
    for name in flat_columns(types):
        if name not in columns:
            columns.append(name)
    return columns + ["frame", "not_ours"]


def cmd_decode(args, out):
    filt = Filter(args.types, args.nodes)
    reader = _LogReader(args.file, "decode", args.format)
    # From a pipe or terminal every line goes out at once (`candump -L can0 |
    # vartel decode -`); from a file the output is block buffered.
    follow = reader.interactive
    if args.annotate:  # code names and units (vartel/export/annotate.py)
        from ..export import annotate  # noqa: PLC0415
        if args.csv:
            raise CliError("--annotate: for the text and the --json form only")
        plain = _line_writer("json" if args.json else "text", ())
        try:
            for f in (f for f in reader if filt.passes(f.can_id)):
                out.write(annotate.frame_line(f, args.json) or plain(f))
                if follow:
                    out.flush()
        finally:
            reader.close()
        return reader.verdict()
    try:
        if args.csv:
            columns = _csv_columns(args.types)
            writer = csv.DictWriter(out, columns, lineterminator="\n")
            writer.writeheader()
        if reader.format == "candump" and not follow:
            form = "csv" if args.csv else "json" if args.json else "text"
            for text in reader.text_lines(filt, form, columns if args.csv else ()):
                out.write(text)
            return reader.verdict()
        for f in reader:
            if not filt.passes(f.can_id):
                continue
            if args.csv:
                writer.writerow(flat(json_object(f.timestamp_ns, f.channel, f.can_id, f.data,
                                                 f.fd, f.flags)))
            elif args.json:
                out.write(json.dumps(json_object(f.timestamp_ns, f.channel, f.can_id, f.data,
                                                 f.fd, f.flags)) + "\n")
            else:
                out.write(text_line(f.timestamp_ns, f.channel, f.can_id, f.data, f.fd, f.flags)
                          + "\n")
            if follow:
                out.flush()
    finally:
        reader.close()
    return reader.verdict()


def replay_schedule(frames, speed):
    """(delay_s before the frame, frame) pairs with canplayer's timing:
    each frame at its log time relative to the first, divided by `speed`;
    frames without a timestamp go at once. Lazy: frames are read as they
    are due."""
    if speed <= 0:
        raise CliError("--speed must be above 0")
    return _schedule(frames, speed)


def _schedule(frames, speed):
    start = None
    last = 0.0
    for f in frames:
        if f.timestamp_ns is not None:
            if start is None:
                start = f.timestamp_ns
            last = (f.timestamp_ns - start) / 1e9 / speed
        yield last, f


def cmd_replay(args, out):
    reader = _LogReader(args.file, "replay", args.format)
    counts = {"sent": 0, "skipped": 0}

    def sendable():
        for f in reader:
            if f.can_id & candump.CAN_ERR_FLAG:
                counts["skipped"] += 1
            else:
                yield f

    try:
        with open_host(args) as host:
            t0 = time.monotonic()
            for at, f in replay_schedule(sendable(), args.speed):
                wait = t0 + at - time.monotonic()
                if wait > 0:
                    time.sleep(wait)
                host.send_raw(f.can_id, f.data, fd=f.fd, brs=bool(f.flags & CANFD_BRS))
                counts["sent"] += 1
    finally:
        reader.close()
        print("replay: %d frames sent%s" % (counts["sent"], ", %d error frames skipped"
                                            % counts["skipped"] if counts["skipped"] else ""),
              file=sys.stderr)
    return reader.verdict()


def cmd_scan(args, out):
    with open_host(args) as host:
        answers = host.heartbeat(timeout=args.timeout)
    duplicates = answers.duplicates
    # Every answer is listed: two nodes on one id may differ in status.
    for node, msg in sorted(answers.every, key=lambda a: a[0]):
        if args.json:
            d = to_dict(msg)
            if node in duplicates:
                d["duplicate_id"] = True
            out.write(json.dumps(d) + "\n")
        else:
            out.write(describe(msg) + ("  (duplicate id)" if node in duplicates else "") + "\n")
    if not args.json:
        print("scan: %d node%s answered" % (len(answers), "" if len(answers) == 1 else "s"),
              file=sys.stderr)
    for node in sorted(duplicates):
        print("vartel scan: node id %d answered %d times: more than one node has that id"
              % (node, duplicates[node]), file=sys.stderr)
    return 1 if duplicates else 0


class _Progress:
    """tqdm on stderr when it is installed, else a plain line on stderr."""

    def __init__(self, total):
        self.total = total
        try:
            import tqdm  # type: ignore[import]  # noqa: PLC0415
            self.bar = tqdm.tqdm(total=total, unit="block", file=sys.stderr, leave=True)
        except ImportError:
            self.bar = None
        self.done = 0

    def update(self, done, total):
        if self.bar is not None:
            self.bar.update(done - self.done)
        else:
            sys.stderr.write("\rblock %d/%d %3d%%" % (done, total, done * 100 // total))
            sys.stderr.flush()
        self.done = done

    def close(self):
        if self.bar is not None:
            self.bar.close()
        else:
            sys.stderr.write("\n")


def cmd_flash(args, out):
    from vavazuve import VartelCmdType  # noqa: PLC0415

    try:
        version = firmware.parse_version(args.version) if args.version else None
        blocks, version = firmware.read_image_path(args.image, version)
    except OSError as e:
        raise CliError("cannot read %s: %s" % (args.image, e.strerror)) from None
    except firmware.ImageError as e:
        raise CliError("%s: %s" % (args.image, e)) from None
    node_id = args.node
    with open_host(args, timeout=args.timeout) as host:
        node = host.node(node_id)
        bar = None

        def progress(done, total):
            nonlocal bar
            if bar is None:
                bar = _Progress(total)
            bar.update(done, total)

        def close_bar():
            nonlocal bar
            if bar is not None:
                bar.close()
                bar = None

        fl = flashing.Flasher(node, node_id, blocks, retries=args.retries, progress=progress,
                              log=lambda text: print(("\n" if bar else "") + text,
                                                     file=sys.stderr))
        try:
            running, slot1 = fl.read_versions()
            out.write("node %d runs %d.%d.%d, slot 1 holds %d.%d.%d\n"
                      % ((node_id,) + running + slot1))
            out.write("image %d.%d.%d: %d blocks\n" % (version + (len(blocks),)))
            out.flush()
            t0 = time.monotonic()

            def reboot():
                close_bar()
                with host.subscribe(types=[VartelCmdType.STATUS], nodes=[node_id]) as sub:
                    fl.command(flashing.SubCommand.REBOOT)
                    if sub.receive(timeout=args.reboot_timeout) is None:
                        raise flashing.FlashError("node %d did not come back after reboot"
                                                  % node_id)

            fl.run(version, reboot=None if args.no_reboot else reboot)
        except flashing.FlashError as e:
            raise CliError(str(e)) from None
        finally:
            close_bar()
    took = time.monotonic() - t0
    if args.no_reboot:
        out.write("node %d: image %d.%d.%d finalized in slot 1 (%d frames, %d refused, %.1f s)\n"
                  % ((node_id,) + version + (fl.frames_sent, fl.refusals, took)))
    else:
        out.write("node %d now runs %d.%d.%d: update verified (%d frames, %d refused, %.1f s)\n"
                  % ((node_id,) + version + (fl.frames_sent, fl.refusals, took)))
    return 0


def cmd_image(args, out):
    try:
        with open(args.raw, "rb") as fh:
            data = fh.read(firmware.MAX_IMAGE_BYTES + 1)
    except OSError as e:
        raise CliError("cannot read %s: %s" % (args.raw, e.strerror)) from None
    try:
        version = firmware.parse_version(args.version)
        if not data:
            raise firmware.ImageError("empty file")
        count = firmware.write_image(args.output, version, data)
    except firmware.ImageError as e:
        raise CliError("%s: %s" % (args.raw, e)) from None
    except OSError as e:
        raise CliError("cannot write %s: %s" % (args.output, e.strerror)) from None
    out.write("%s: image %d.%d.%d, %d bytes in %d blocks\n"
              % ((args.output,) + version + (len(data), count)))
    return 0


# ---------------------------------------------------------------------------


def cmd_convert(args, out):
    reader = _LogReader(args.input, "convert", args.input_format)
    fmt = _output_format(args.output, args.output_format)
    if args.output == "-" and fmt != "candump":
        raise CliError("convert writes %s to a file, not stdout" % fmt)
    try:
        writer = traces.TraceWriter(args.output, fmt)
    except traces.TraceError as e:
        reader.close()
        raise CliError(str(e)) from None
    except OSError as e:
        reader.close()
        raise CliError("cannot write %s: %s" % (args.output, e.strerror or e)) from None
    try:
        for f in reader:
            writer.write(f)
    except traces.TraceError as e:
        raise CliError(str(e)) from None
    finally:
        writer.close()
        reader.close()
    print("convert: %d frames, %s -> %s" % (writer.count, reader.format, fmt), file=sys.stderr)
    return reader.verdict()


def build_parser():
    from .. import __version__  # noqa: PLC0415

    ap = argparse.ArgumentParser(prog="vartel", description=__doc__.splitlines()[0])
    ap.add_argument("--version", action="version", version="vartel " + __version__)
    ap.add_argument("--log-level", default="warning",
                    choices=["debug", "info", "warning", "error"],
                    help="library log lines at or above this level go to stderr "
                         "(default: warning)")
    sub = ap.add_subparsers(dest="command", metavar="COMMAND")
    sub.required = True

    def live(p):
        p.add_argument("--channel", "-c", default="can0", help="CAN interface (default: can0)")
        p.add_argument("--interface", "-i", metavar="NAME",
                       help="a python-can interface (virtual, udp_multicast, socketcand, "
                            "pcan, ...) whose bus CHANNEL names; default: SocketCAN through "
                            "the native engine")

    def bounded(p):
        p.add_argument("--count", "-n", type=nonneg_int,
                       help="stop after N frames (default: no limit)")
        p.add_argument("--seconds", type=positive_seconds,
                       help="stop after S seconds (default: no limit)")

    def filters(p):
        p.add_argument("--types", type=arg_types,
                       help="only these command types, names or codes, e.g. STATUS,ACKNOWLEDGE "
                            "(default: all, and frames that are not ours)")
        p.add_argument("--nodes", type=parse_nodes,
                       help="only these nodes, e.g. 1,3-5 (default: all)")

    p = command_parser(sub, "dump", "live decoded view",
                 "Prints every frame on the interface decoded, one line each (or one JSON "
                 "object with --json), until --count, --seconds or Ctrl-C; ends with the "
                 "count of frames shown on stderr.",
                 ["vartel dump --types STEPPER_STATUS --nodes 1-3",
                  "vartel dump --seconds 5 --json > frames.jsonl"])
    live(p)
    bounded(p)
    filters(p)
    p.add_argument("--json", action="store_true", help="one JSON object per line")
    p.set_defaults(func=cmd_dump)

    p = command_parser(sub, "record", "write a candump -L log",
                 "Writes every frame on the interface as candump -L writes it (canplayer and "
                 "decode read it) until --count, --seconds, or SIGINT/SIGTERM/SIGHUP; every frame "
                 "taken is on disk at the end. Ends with 'record: N frames, M dropped (kernel "
                 "K, queue Q)' on stderr and exits 1 when frames were lost.",
                 ["vartel record -o run.log --seconds 60",
                  "vartel record -c can1 -o - | vartel decode -"])
    live(p)
    bounded(p)
    p.add_argument("-o", "--output", required=True, help="log file ('-' for stdout)")
    p.add_argument("--format", choices=traces.FORMATS,
                   help="file format (default: from the file's suffix, else candump); "
                        "pcapng opens in Wireshark and tshark")
    p.add_argument("--allow-drops", action="store_true",
                   help="exit 0 even when the kernel or the queue dropped frames")
    p.set_defaults(func=cmd_record)

    p = command_parser(sub, "decode", "decode a candump log",
                 "Decodes a candump log (the -L form, cansend syntax, or the default text "
                 "form) line by line. Unreadable lines are reported on stderr and skipped; "
                 "the exit status is then 1, as it is for an incomplete last line (a log cut "
                 "off) or a pcapng file cut inside a block.",
                 ["vartel decode run.log --types STATUS --nodes 1-3",
                  "vartel decode run.log --csv > run.csv",
                  "candump -L can0 | vartel decode - --json"])
    p.add_argument("file", help="log file, or - for stdin")
    p.add_argument("--format", choices=traces.FORMATS, help="trace format (default: from the file's suffix, else a candump log): "
                        + ", ".join(traces.FORMATS))
    filters(p)
    fmt = p.add_mutually_exclusive_group()
    fmt.add_argument("--json", action="store_true", help="JSON lines (default: text)")
    fmt.add_argument("--csv", action="store_true",
                     help="CSV, one row per frame, a column per field of the types asked for")
    p.add_argument("--annotate", action="store_true",
                   help="text or JSON with the names of codes and the units of fields")
    p.set_defaults(func=cmd_decode)

    p = command_parser(sub, "replay", "send a log with its timing",
                 "Sends the frames of a log with their original timing (like canplayer); "
                 "error frames and unreadable lines are skipped and reported.",
                 ["vartel replay run.log --speed 2"])
    live(p)
    p.add_argument("file", help="log file, or - for stdin")
    p.add_argument("--format", choices=traces.FORMATS, help="trace format (default: from the file's suffix, else a candump log): "
                        + ", ".join(traces.FORMATS))
    p.add_argument("--speed", type=positive_seconds, default=1.0,
                   help="time factor, 2 = twice as fast (default: 1)")
    p.set_defaults(func=cmd_replay)

    p = command_parser(sub, "convert", "copy a trace into another format",
                 "Reads a trace (candump log, python-can's ASC, BLF, CSV, SQLite, TRC, or "
                 "pcapng) and writes its frames in another format, chosen by the output's "
                 "suffix or --to. A format that cannot hold a frame (TRC: CAN FD) is an "
                 "error, not a silent drop.",
                 ["vartel convert run.log run.pcapng   # then: tshark -r run.pcapng",
                  "vartel convert bench.asc bench.log"])
    p.add_argument("input", help="trace to read ('-': a candump log on stdin)")
    p.add_argument("output", help="trace to write ('-': a candump log on stdout)")
    p.add_argument("--from", dest="input_format", choices=traces.FORMATS,
                   help="input format (default: from the suffix, else candump)")
    p.add_argument("--to", dest="output_format", choices=traces.FORMATS,
                   help="output format (default: from the suffix, else candump)")
    p.set_defaults(func=cmd_convert)

    p = command_parser(sub, "scan", "list the nodes that answer a heartbeat",
                 "Sends one heartbeat and lists every STATUS answer. A node id that answers "
                 "more than once is marked and reported (exit 1): two nodes share it.",
                 ["vartel scan", "vartel scan --timeout 1 --json"])
    live(p)
    p.add_argument("--timeout", type=positive_seconds, default=0.2,
                   help="seconds to wait for answers (default: 0.2)")
    p.add_argument("--json", action="store_true")
    p.set_defaults(func=cmd_scan)

    p = command_parser(sub, "flash", "firmware update of one node",
                 "Updates one node through its bootloader: START, the blocks, END, FINALIZE, "
                 "REBOOT, then checks the version it runs.",
                 ["vartel flash --node 2 fw.vtfw",
                  "vartel flash --node 2 fw.bin --version 1.4.0 --no-reboot"])
    live(p)
    p.add_argument("--node", type=parse_node, required=True, help="node id 0-30")
    p.add_argument("image", help=".vtfw image file, or a raw image with --version")
    p.add_argument("--version", dest="version", help="X.Y.Z (required for a raw image)")
    p.add_argument("--retries", type=nonneg_int, default=5,
                   help="answers without progress before giving up (default: 5)")
    p.add_argument("--timeout", type=positive_seconds, default=1.0,
                   help="seconds per answer (default: 1)")
    p.add_argument("--reboot-timeout", type=positive_seconds, default=10.0,
                   help="seconds for the node to come back after REBOOT (default: 10)")
    p.add_argument("--no-reboot", action="store_true", help="stop after FINALIZE")
    p.set_defaults(func=cmd_flash)

    p = command_parser(sub, "image", "build a .vtfw image file from a raw image",
                 "Splits a raw firmware image into the bootloader's blocks behind a header "
                 "with its version, length and checksum, as flash sends them.",
                 ["vartel image fw.bin --version 1.4.0 -o fw.vtfw"])
    p.add_argument("raw", help="raw firmware image")
    p.add_argument("--version", required=True, help="X.Y.Z")
    p.add_argument("-o", "--output", required=True, help=".vtfw file to write")
    p.set_defaults(func=cmd_image)

    # Screens, plots and the simulator: sub-commands in modules of their own.
    from .. import export, plot, sim  # noqa: PLC0415
    from . import monitor  # noqa: PLC0415
    export.add_parser(sub)
    monitor.add_parser(sub)
    plot.add_parser(sub)
    sim.add_parser(sub)
    return ap


def _quiet_closed_stdout():
    """After a closed pipe on stdout: later writes and the flush at exit go
    to /dev/null, so no second error is printed."""
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
    except (OSError, ValueError, AttributeError, io.UnsupportedOperation):
        pass


def main(argv=None, out=None):
    out = out or sys.stdout
    parser = build_parser()
    args = parser.parse_args(argv)
    # The native code's log lines go to Python's logging, on stderr: stdout
    # carries only the command's own output.
    logging.basicConfig(stream=sys.stderr, level=getattr(logging, args.log_level.upper()),
                        format="%(name)s %(levelname)s: %(message)s")
    route_logging("vavazuve")
    try:
        rc = args.func(args, out)
        out.flush()
        return rc
    except BrokenPipeError:
        # `vartel decode log | head`: the reader has enough; stop quietly.
        _quiet_closed_stdout()
        return 0
    except CliError as e:
        print("vartel %s: %s" % (args.command, e), file=sys.stderr)
        return 1
    except OSError as e:  # the bus failed under a live command
        print("vartel %s: %s" % (args.command, e.strerror or e), file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return 130
