"""The write side of the traces: every frame fitted to its format with a
counted note or refused (io.fit), output written whole or not at all,
compressed output, SQLite with every frame, and replay's timing from the
first frame, interface assignments, loops and ESI (a fake host here; on
can0 against candump at the end)."""
import bz2
import gzip
import io
import logging
import lzma
import os
import shutil
import subprocess
import sys
import time

import pytest

from conftest import require_can
from vartel import cli, wire
from vartel.cli import replay
from vartel.io import candump, traces
from vartel.io.candump import LogFrame
from vartel.io.fit import Fit
from vartel.io.formats import TraceError

EFF, RTR, ERR = wire.CAN_EFF_FLAG, wire.CAN_RTR_FLAG, wire.CAN_ERR_FLAG
BRS, ESI = wire.CANFD_BRS, wire.CANFD_ESI
T0 = 1700000000000000000
PY = [sys.executable, "-m", "vartel"]


def python_can_or_skip():
    try:
        import can  # noqa: F401, PLC0415  (python-can: optional, only these cases need it)
    except Exception as e:  # noqa: BLE001  (Debian's python-can may fail on another interpreter)
        pytest.skip("python-can cannot be imported here: %s" % e)


def frame(can_id, data, fd=False, flags=0, channel="can0", dlc=None, lineno=7):
    return LogFrame(T0, channel, can_id, bytes(data), fd, flags, lineno, dlc)


def run(argv):
    return cli.main(argv, out=io.StringIO())


# (format, frame in, frame written or the TraceError's text, the note's text)
FIT_CASES = [
    ("candump", frame(RTR | 0x123, bytes(12), fd=True), frame(RTR | 0x123, bytes(8)),
     "remote frames flagged CAN FD written as classic remote"),
    ("pcapng", frame(0x123, b"\1", channel="0"), frame(0x123, b"\1", channel="can0"),
     "channel named by a number"),
    ("candump", frame(0x7FF + 1, b""), "frame 7: standard identifier 0x800", None),
    ("candump", frame(ERR | 0x0C, bytes(8)), frame(ERR | 0x0C, bytes(8)), None),
    ("candump", frame(0x12, bytes(8), dlc=13), frame(0x12, bytes(8), dlc=13), None),
    ("asc", frame(0x43, bytes(14), fd=True), frame(0x43, bytes(16), fd=True),
     "1 CAN FD frames of a length that is no DLC length padded"),
    ("blf", frame(0x43, b"\1" * 29, fd=True), frame(0x43, b"\1" * 29 + bytes(3), fd=True),
     "padded with zeros"),
    ("pcapng", frame(0x43, bytes(14), fd=True), frame(0x43, bytes(14), fd=True), None),
    ("asc", frame(ERR | 0x04, bytes(8)), frame(ERR | 0x04, bytes(8)),
     "ASC ErrorFrame lines, without their class bits"),
    ("csv", frame(0x43, bytes(4), fd=True), frame(0x43, bytes(4), fd=True),
     "without the CAN FD flag"),
    ("sqlite", frame(0x43, bytes(12), fd=True, flags=BRS),
     frame(0x43, bytes(12), fd=True, flags=BRS), "with BRS or ESI written without them"),
    ("trc", frame(0x43, bytes(12), fd=True, flags=BRS), frame(0x43, bytes(12), fd=True, flags=BRS),
     None),
    ("trc", frame(0x43, bytes(13), fd=True), frame(0x43, bytes(16), fd=True), "padded with zeros"),
    ("trc", frame(RTR | 0x43, bytes(2)), frame(RTR | 0x43, bytes(2)), None),
    ("trc", frame(0x12, bytes(8), dlc=15), frame(0x12, bytes(8), dlc=15), None),
]


@pytest.mark.parametrize("fmt, given, expected, note", FIT_CASES)
def test_a_frame_the_format_cannot_hold_is_fitted_and_counted_or_refused(fmt, given, expected,
                                                                         note):
    fit = Fit(fmt)
    if isinstance(expected, str):
        with pytest.raises(TraceError, match=expected):
            fit.frame(given)
        return
    assert fit.frame(given) == expected
    notes = fit.notes()
    if note is None:
        assert notes == []
    else:
        assert len(notes) == 1 and note in notes[0]


def test_channels_merged_into_a_format_without_them_are_said():
    fit = Fit("csv")
    for name in ("can0", "can1", "can0"):
        fit.frame(frame(0x12, b"", channel=name))
    assert fit.notes() == ["CSV holds no channel: the frames of 2 channels (can0, can1) are in one"]


LOG = ("(1700000000.000100) can0 043##1" + "11" * 14 + "\n"
       "(1700000000.000200) can1 123#R2\n"
       "(1700000000.000300) can0 20000004#0000080000000000\n"
       "(1700000000.000400) can0 123#0102030405060708_C\n"
       "(1700000000.000500) can0 12345678##3" + "22" * 9 + "\n")


def test_candump_and_pcapng_keep_dlc_error_bits_and_odd_fd_lengths(tmp_path):
    src = tmp_path / "src.log"
    src.write_text(LOG)
    for fmt in ("log", "pcapng"):
        out = tmp_path / ("out." + fmt)
        back = tmp_path / ("back-%s.log" % fmt)
        notes = []
        assert traces.convert(src, out, notes=notes) == 5 and notes == []
        traces.convert(out, back)
        assert back.read_text() == LOG, fmt


def leftovers(folder):
    return sorted(p.name for p in folder.iterdir() if p.name.endswith(".part"))


def test_a_refused_conversion_leaves_the_target_as_it_was(tmp_path, capsys):
    python_can_or_skip()
    src = tmp_path / "src.log"
    src.write_text("(1.000000) can0 123#01\n(2.000000) can0 800#01\n")
    target = tmp_path / "old.trc"
    target.write_text("a file that was there\n")
    assert run(["convert", str(src), str(target)]) == 1
    err = capsys.readouterr().err
    assert "0x800" in err and "nothing written to" in err
    assert target.read_text() == "a file that was there\n"
    assert leftovers(tmp_path) == []


def test_a_trace_unreadable_midway_leaves_no_output(tmp_path):
    good = tmp_path / "good.pcapng"
    log = tmp_path / "src.log"
    log.write_text("".join("(1.%06d) can0 123#01\n" % i for i in range(50)))
    traces.convert(log, good)
    cut = tmp_path / "cut.pcapng"
    cut.write_bytes(good.read_bytes()[:-10])
    target = tmp_path / "out.log"
    with pytest.raises(TraceError, match="truncated"):
        traces.convert(cut, target)
    assert not target.exists() and leftovers(tmp_path) == []


def test_sqlite_holds_every_frame(tmp_path):
    python_can_or_skip()
    import can  # noqa: PLC0415  (python-can: optional)
    frames = [LogFrame(T0 + i * 1000, "can0", (EFF | i) if i % 3 else i % 0x800,
                       i.to_bytes(4, "little"), False, 0, i + 1) for i in range(5000)]
    out = tmp_path / "out.db"
    with traces.TraceWriter(out) as w:
        for f in frames:
            w.write(f)
    got = list(can.io.SqliteReader(str(out)))
    assert len(got) == len(frames)
    assert [(m.arbitration_id, m.is_extended_id, bytes(m.data)) for m in got] == \
        [(f.can_id & wire.CAN_EFF_MASK, bool(f.can_id & EFF), f.data) for f in frames]
    assert [f.timestamp_ns for f in traces.read_trace(out)] == [f.timestamp_ns for f in frames]


@pytest.mark.parametrize("suffix, opener", [(".gz", gzip.open), (".bz2", bz2.open),
                                             (".xz", lzma.open)])
@pytest.mark.parametrize("fmt", ["log", "pcapng"])
def test_output_is_compressed_by_its_suffix(tmp_path, suffix, opener, fmt):
    src = tmp_path / "src.log"
    src.write_text(LOG)
    plain, packed = tmp_path / ("out." + fmt), tmp_path / ("out." + fmt + suffix)
    traces.convert(src, plain)
    traces.convert(src, packed)
    with opener(str(packed), "rb") as f:
        assert f.read() == plain.read_bytes()
    assert leftovers(tmp_path) == []


def test_asc_of_odd_fd_lengths_reads_back_without_a_warning(tmp_path, caplog):
    python_can_or_skip()
    import can  # noqa: PLC0415  (python-can: optional)
    src = tmp_path / "src.log"
    lengths = [9, 13, 14, 29, 64]
    src.write_text("".join("(1700000000.%06d) can0 043##1%s\n" % (i, "AB" * n)
                           for i, n in enumerate(lengths)))
    out = tmp_path / "out.asc"
    notes = []
    traces.convert(src, out, notes=notes)
    assert len(notes) == 1 and notes[0].startswith("4 CAN FD frames")
    with caplog.at_level(logging.WARNING):
        got = list(can.ASCReader(str(out)))
    assert [r.message for r in caplog.records if r.levelno >= logging.WARNING] == []
    assert [len(m.data) for m in got] == [12, 16, 16, 32, 64]
    assert [bytes(m.data[:n]) for m, n in zip(got, lengths)] == [b"\xab" * n for n in lengths]
    if shutil.which("asc2log"):  # can-utils: drops a frame whose DLC and length disagree
        r = subprocess.run(["asc2log", "-I", str(out)], stdout=subprocess.PIPE,
                           universal_newlines=True, timeout=60)
        assert len([ln for ln in r.stdout.splitlines() if "##" in ln]) == len(lengths), r.stdout


def test_asc_times_are_kept_to_the_microsecond(tmp_path):
    python_can_or_skip()
    src = tmp_path / "src.log"
    src.write_text("(1700000000.000123) can0 123#01\n(1700000000.250456) can0 123#02\n")
    out = tmp_path / "out.asc"
    traces.convert(src, out)
    assert [f.timestamp_ns for f in traces.read_trace(out)] == \
        [1700000000000123000, 1700000000250456000]


# ---------------------------------------------------------------------------
# replay


class FakeHosts:
    """open_host for replay: each host records (its channel, the time,
    the frame's can_id and flags) of every send."""

    def __init__(self):
        self.sent = []
        self.closed = []

    def __call__(self, args, **kw):
        hosts = self

        class Host:
            def send_raw(self, can_id, data, fd, brs, esi=False):
                hosts.sent.append((args.channel, time.monotonic(), can_id,
                                   (BRS if brs else 0) | (ESI if esi else 0)))

            def close(self):
                hosts.closed.append(args.channel)
        return Host()


def late_first_frame(monkeypatch, delay_s):
    """open_trace for replay whose reader takes `delay_s` before its first
    frame (as python-can's import does on a slow machine)."""
    real = replay.open_trace

    class Late:
        def __init__(self, *a):
            self.reader = real(*a)

        def __iter__(self):
            time.sleep(delay_s)
            yield from self.reader

        def __getattr__(self, name):
            return getattr(self.reader, name)
    monkeypatch.setattr(replay, "open_trace", Late)


def test_replay_keeps_the_timing_from_the_first_frame(tmp_path, monkeypatch):
    hosts = FakeHosts()
    monkeypatch.setattr(replay, "open_host", hosts)
    late_first_frame(monkeypatch, 0.4)
    offsets_ms = [0, 1, 30, 31, 100, 250]
    log = tmp_path / "t.log"
    log.write_text("".join("(1700000000.%06d) can0 043##%d00\n" % (ms * 1000, 1 + i % 2 * 2)
                           for i, ms in enumerate(offsets_ms)))
    assert run(["replay", str(log)]) == 0
    at = [t for _, t, _, _ in hosts.sent]
    late = [abs((t - at[0]) * 1000 - ms) for t, ms in zip(at, offsets_ms)]
    assert len(at) == len(offsets_ms) and max(late) < 5, late
    assert [flags for *_, flags in hosts.sent] == [BRS, BRS | ESI] * 3  # ESI sent too


def test_replay_maps_interfaces_as_canplayer_and_loops(tmp_path, monkeypatch, capsys):
    hosts = FakeHosts()
    monkeypatch.setattr(replay, "open_host", hosts)
    log = tmp_path / "t.log"
    log.write_text("(1.000000) can0 001#01\n(1.000100) can1 002#02\n(1.000200) can2 003#03\n"
                   "(1.000300) can0 004#04\n")
    assert run(["replay", str(log), "-m", "vcan7=can0", "--map", "vcan8=can1", "-l", "2"]) == 0
    assert [(ch, can_id) for ch, _, can_id, _ in hosts.sent] == \
        [("vcan7", 1), ("vcan8", 2), ("vcan7", 4)] * 2
    assert sorted(hosts.closed) == ["vcan7", "vcan8"]
    err = capsys.readouterr().err
    assert "replay: 6 frames sent, 2 frames of unassigned interfaces skipped" in err


@pytest.mark.parametrize("argv, message", [
    (["-m", "vcan0"], "bad interface assignment 'vcan0'"),
    (["-l", "0"], "must be 1 or more, or i: '0'"),
    (["-m", "a=can0", "-m", "b=can0"], "log interface can0 is assigned twice"),
])
def test_replay_options_refuse_what_does_not_read(tmp_path, monkeypatch, capsys, argv, message):
    monkeypatch.setattr(replay, "open_host", FakeHosts())
    log = tmp_path / "t.log"
    log.write_text("(1.000000) can0 001#01\n")
    try:
        rc = run(["replay", str(log)] + argv)
    except SystemExit as e:  # a usage error: argparse's exit 2
        rc = e.code
    assert rc in (1, 2)
    assert message in capsys.readouterr().err


def candump_times(text):
    return [(f.timestamp_ns, f.can_id, f.flags) for f in candump.read_log(text.splitlines())]


@pytest.mark.parametrize("suffix", [".asc", ".blf", ".csv", ".trc", ".log"])
def test_replay_of_every_format_keeps_the_recorded_timing_on_can0(tmp_path, suffix):
    """Sent on can0 and taken by candump: each frame within 5 ms of its
    recorded offset from the first, python-can's import included (a new
    process); ESI as recorded where the format holds it."""
    require_can()
    if suffix != ".log":
        python_can_or_skip()
    from test_tools_live import LineReader  # noqa: PLC0415  (a helper of the live tests)
    fd = suffix in (".asc", ".blf", ".log")
    offsets_ms = [0, 2, 20, 21, 60, 150, 151, 300, 500]
    lines = []
    for i, ms in enumerate(offsets_ms):
        stamp = "(1700000000.%06d) can0 " % (ms * 1000 + 17)
        lines.append(stamp + ("%03X##%X%s" % (0x40 + i, 1 | (i % 2) * 2, "5A" * 12) if fd
                              else "%03X#%s" % (0x40 + i, "5A" * 8)))
    src = tmp_path / "src.log"
    src.write_text("\n".join(lines) + "\n")
    trace = tmp_path / ("trace" + suffix)
    if suffix != ".log":
        traces.convert(src, trace)
    else:
        trace = src
    # The rig's guest shares a busy machine: a frame may be held up by a
    # few ms now and then, so the best of three plays counts; a clock that
    # starts too early (python-can's import: 0.5 s and more) fails all three.
    tries = []
    for _ in range(3):
        got = play_and_capture(trace, len(offsets_ms), LineReader)
        assert [can_id for _, can_id, _ in got] == [0x40 + i for i in range(len(offsets_ms))]
        late = [abs((ts - got[0][0]) / 1e6 - ms) for (ts, _, _), ms in zip(got, offsets_ms)]
        tries.append(max(late))
        if fd:
            assert [flags & ESI for _, _, flags in got] == [(i % 2) * ESI
                                                            for i in range(len(offsets_ms))]
        if max(late) < 5:
            break
    assert min(tries) < 5, tries


def play_and_capture(trace, count, line_reader):
    """`vartel replay trace` on can0, as candump -L saw it: (ts_ns, can_id,
    flags) of each frame."""
    dump = line_reader(subprocess.Popen(["stdbuf", "-oL", "candump", "-L", "can0"],
                                        stdout=subprocess.PIPE, universal_newlines=True))
    try:
        r = subprocess.run(PY + ["replay", str(trace)], stderr=subprocess.PIPE,
                           universal_newlines=True, timeout=120)
        assert r.returncode == 0, r.stderr
        dump.wait_for(lambda got: len(got) >= count, "candump shows every frame")
    finally:
        seen = dump.stop()
    return candump_times("\n".join(seen))


def test_a_compressed_record_target_is_refused(tmp_path, monkeypatch, capsys):
    from vartel.cli import record  # noqa: PLC0415  (only this case)
    monkeypatch.setattr(record, "open_host", lambda args, **kw: type(
        "H", (), {"close": lambda self: None})())
    assert run(["record", "-o", str(tmp_path / "x.log.gz"), "--count", "1"]) == 1
    assert "uncompressed" in capsys.readouterr().err
    assert not os.path.exists(tmp_path / "x.log.gz")


def test_a_target_that_is_no_regular_file_is_written_in_place(tmp_path):
    src = tmp_path / "src.log"
    src.write_text(LOG)
    assert traces.convert(src, os.devnull, dst_format="candump") == 5
    assert os.path.exists(os.devnull) and not os.path.isfile(os.devnull)
    real = tmp_path / "real.pcapng"
    real.write_bytes(b"old")
    link = tmp_path / "link.pcapng"
    link.symlink_to(real)
    traces.convert(src, link)
    assert link.is_symlink() and real.read_bytes()[:4] == b"\x0a\x0d\x0d\x0a"


def test_send_raw_sends_esi_over_a_python_can_bus():
    """Host.send_raw's `esi` and `brs` reach the bus (here python-can's
    virtual one; on can0 the replay case above sees them in candump)."""
    python_can_or_skip()
    import can  # noqa: PLC0415  (python-can: optional)
    import vartel  # noqa: PLC0415  (the host layer, only this case)
    channel = "esi-%d" % os.getpid()
    peer = can.Bus(interface="virtual", channel=channel, receive_own_messages=False)
    host = vartel.Host(bus=can.Bus(interface="virtual", channel=channel), shutdown_bus=True)
    try:
        host.send_raw(0x43, bytes(12), brs=True, esi=True)
        host.send_raw(0x44, bytes(12), esi=True)
        host.send_raw(0x45, b"\1", fd=False, esi=True)  # classic: no such flag
        got = [peer.recv(10.0) for _ in range(3)]
    finally:
        host.close()
        peer.shutdown()
    assert [(m.arbitration_id, m.is_fd, m.bitrate_switch, m.error_state_indicator)
            for m in got] == [(0x43, True, True, True), (0x44, True, False, True),
                              (0x45, False, False, False)]


def test_replay_of_an_empty_trace_ends_even_in_an_endless_loop(tmp_path, monkeypatch, capsys):
    monkeypatch.setattr(replay, "open_host", FakeHosts())
    log = tmp_path / "empty.log"
    log.write_text("")
    assert run(["replay", str(log), "--loop", "i"]) == 0
    assert "replay: 0 frames sent" in capsys.readouterr().err
