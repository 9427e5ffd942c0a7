"""Traces of other tools: every format written and read back with the
values it can hold, python-can reading what we write, a pcapng file that
tshark opens with the dissector, and the command line's convert, decode and
record on them (only the recording needs CAN)."""
import json
import os
import shutil
import struct
import subprocess
import sys

import pytest

import tshark_run
import vavazuve as vz
import vartel
from conftest import Peer, require_can
from recorddata import PAYLOAD_OFFSET
from vartel import protocol, wire
from vartel.io import fit, pcapng, python_can, traces
from vartel.io.candump import LogFrame
from test_tools_wireshark import expected_fields, same

try:
    import can
except Exception as e:  # noqa: BLE001  (Debian's python-can on another interpreter may fail to load)
    pytest.skip("python-can cannot be imported here: %s" % e, allow_module_level=True)


EFF, RTR, ERR = wire.CAN_EFF_FLAG, wire.CAN_RTR_FLAG, wire.CAN_ERR_FLAG
T0 = 1700000000123456000


def frame(i, can_id, data, fd=False, flags=0):
    return LogFrame(T0 + i * 100001000, "can0", can_id, bytes(data), fd, flags, 0)


# Every kind of frame a trace can meet: ours (CAN FD, short and full), a
# classic one, extended, remote and error frames, both FD flags.
FRAMES = [
    frame(0, 0x043, range(16), fd=True, flags=wire.CANFD_BRS),
    frame(1, 0x123, b"\x01\x02"),
    frame(2, EFF | 0x1234, b"\x05"),
    frame(3, RTR | 0x123, bytes(3)),
    frame(4, 0x3E1, bytes(range(64)), fd=True, flags=wire.CANFD_ESI),
    frame(5, ERR | 0x004, bytes(8)),
    frame(6, 0x7FF, b"", fd=True),
]

# What each format keeps, as python-can's readers and writers (Debian's
# python3-can) handle it: timestamp resolution in ns, the FD flags byte,
# error frames' identifier bits.
KEEPS = {
    #  format    ts_ns     fd_flags error_frame_id_and_data
    "candump": (1000, True, True),
    "pcapng": (1, True, True),
    "asc": (1000000, True, False),
    "blf": (1000000, True, True),
    "csv": (1000, False, True),
    "sqlite": (1000, False, True),
}
SUFFIX = {"candump": ".log", "sqlite": ".db"}


def test_an_asc_header_reads_back_whatever_the_clock_said(tmp_path, monkeypatch):
    """python-can's ASC writer dates the header from the clock and cuts the
    microseconds with a text replace: at 07:05:25.926202 in 2027 the year's
    "202" went too ("AM 7"), and the file did not read back."""
    can_asc = pytest.importorskip("can.io.asc")
    real = can_asc.datetime
    when = real(2027, 1, 2, 7, 5, 25, 926202)

    class Clock(real):
        @classmethod
        def now(cls, tz=None):
            return when

    monkeypatch.setattr(can_asc, "datetime", Clock)
    path = tmp_path / "t.asc"
    with traces.TraceWriter(path) as out:
        out.write(FRAMES[0])
    assert len(list(traces.read_trace(path))) == 1
    assert python_can.asc_date(when) == "Sat Jan 02 07:05:25.926 AM 2027"


@pytest.mark.parametrize("fmt", sorted(KEEPS))
def test_each_format_reads_back_what_was_written(tmp_path, fmt):
    ts_ns, fd_flags, error_id = KEEPS[fmt]
    path = tmp_path / ("t" + SUFFIX.get(fmt, "." + fmt))
    with traces.TraceWriter(path) as out:
        for f in FRAMES:
            out.write(f)
    assert out.count == len(FRAMES)
    back = list(traces.read_trace(path))
    assert len(back) == len(FRAMES)
    for got, sent in zip(back, FRAMES):
        assert abs(got.timestamp_ns - sent.timestamp_ns) < ts_ns, (fmt, got, sent)
        if sent.can_id & ERR and not error_id:  # an error frame, no more
            assert got.can_id & ERR
            continue
        assert got.data == sent.data
        assert got.can_id == sent.can_id, (fmt, hex(got.can_id), hex(sent.can_id))
        # Without the FD flag a frame of more than 8 bytes is still FD.
        assert got.fd == (sent.fd if fd_flags else len(sent.data) > 8)
        if fd_flags and sent.fd:
            assert got.flags == sent.flags


def test_python_can_reads_our_candump_log(tmp_path):
    # (python-can's reader takes an error frame for an extended one unless
    # it reports a bus error: error frames are left out here.)
    sent = [f for f in FRAMES if not f.can_id & ERR]
    path = tmp_path / "t.log"
    with traces.TraceWriter(path) as out:
        for f in sent:
            out.write(f)
    got = [python_can.frame_from_message(m) for m in can.CanutilsLogReader(str(path))]
    assert [(g.can_id, g.data, g.fd, g.flags) for g in got] == [
        (f.can_id, f.data, f.fd, f.flags) for f in sent]


def test_trc_output_holds_fd_remote_and_dlc_frames_with_one_bus_per_channel(tmp_path):
    """Written by our TRC writer (python-can's drops CAN FD, remote and
    error frames, and 4.1's numbers the buses anew on each round trip):
    every frame reads back as it was, its time absolute from $STARTTIME."""
    frames = [LogFrame(1700000000123456000, "can0", 0x123, bytes(range(12)), True, wire.CANFD_BRS, 1),
              LogFrame(1700000000223456000, "can1", wire.CAN_RTR_FLAG | 0x124, bytes(3), False, 0, 2),
              LogFrame(1700000000323456000, "can0", 0x125, bytes(8), False, 0, 3, 13)]
    path = tmp_path / "t.trc"
    with traces.TraceWriter(path) as out:
        for f in frames:
            out.write(f)
    assert out.notes() == []
    back = list(traces.read_trace(path))
    assert [(f.timestamp_ns, f.can_id, f.data, f.fd, f.flags, f.dlc) for f in back] == [
        (f.timestamp_ns, f.can_id, f.data, f.fd, f.flags, f.dlc) for f in frames]
    assert [f.channel for f in back] == ["0", "1", "0"]
    again = tmp_path / "again.trc"
    traces.convert(path, again)
    assert again.read_text() == path.read_text()  # the same buses and start time again


@pytest.mark.parametrize("name, fmt, message", [
    ("trace.xyz", None, "cannot tell the format from the suffix '.xyz'; give one of: candump"),
    ("trace.log", "pcap", "unknown trace format 'pcap'"),
])
def test_format_errors_say_what_is_known(name, fmt, message):
    with pytest.raises(traces.TraceError, match=message.replace("(", r"\(")):
        traces.format_of(name, fmt)


@pytest.mark.parametrize("cut", [4, 30, -3])
def test_damaged_pcapng_is_an_error_not_a_traceback(tmp_path, cut):
    path = tmp_path / "t.pcapng"
    with traces.TraceWriter(path) as out:
        out.write(FRAMES[0])
    blob = path.read_bytes()
    path.write_bytes(blob[:cut] if cut > 0 else blob[:cut])
    with pytest.raises(traces.TraceError, match="pcapng"):
        list(traces.read_trace(path))


def test_convert_copies_every_frame(tmp_path):
    src, mid, dst = tmp_path / "a.log", tmp_path / "b.blf", tmp_path / "c.pcapng"
    with traces.TraceWriter(src) as out:
        for f in FRAMES:
            out.write(f)
    assert traces.convert(src, mid) == len(FRAMES)
    assert traces.convert(mid, dst) == len(FRAMES)
    assert [(f.can_id, f.data) for f in traces.read_trace(dst)] == [
        (f.can_id, f.data) for f in FRAMES]


def one_frame_of_every_type():
    for i, cmd in enumerate(protocol.COMMANDS):
        m = vz.VartelMsg()
        m.type = vz.VartelCmdType(cmd.code)
        memoryview(m)[PAYLOAD_OFFSET:] = bytes([1] + [0x3F + k % 5 for k in range(1, 64)])
        m.uuid = 0x5A
        can_id, data = protocol.encode(m, 9)
        yield LogFrame(T0 + i * 1000, "can0", can_id, data, True, 0, 0)


def test_tshark_opens_our_pcapng_with_the_dissector(tmp_path):
    if shutil.which("tshark") is None:
        pytest.fail("tshark missing: tools/setup installs it")

    frames = list(one_frame_of_every_type())
    path = tmp_path / "every.pcapng"
    with traces.TraceWriter(path) as out:
        for f in frames:
            out.write(f)
    r = tshark_run.run(path, ["-T", "json", "--no-duplicate-keys", "-j", "vartel"])
    assert r.returncode == 0, r.stderr
    shown = json.loads(r.stdout)
    assert len(shown) == len(frames)
    for f, packet in zip(frames, shown):
        layer = packet["_source"]["layers"]["vartel"]
        msg = vartel.decode(f.can_id, f.data)
        assert int(layer["vartel.type"]) == protocol.command_of(msg).code
        for name, value in expected_fields(msg).items():
            assert same(value, layer[name]), (name, value, layer[name])


def test_pcapng_holds_what_a_socket_capture_holds():
    # The identifier is big-endian, FD frames are 72 bytes with FDF set.
    fd = pcapng.socketcan_bytes(0x043, b"\x01\x02", True, wire.CANFD_BRS)
    assert len(fd) == 72 and fd[:8] == struct.pack(">IBBxx", 0x043, 2, 0x05)
    classic = pcapng.socketcan_bytes(EFF | 0x1234, b"\x07", False, 0)
    assert len(classic) == 16 and classic[:5] == struct.pack(">IB", EFF | 0x1234, 1)


# ---------------------------------------------------------------------------
# The command line: convert, decode and replay of other formats, record into
# them.

PY = [sys.executable, "-m", "vartel"]
# The command line runs in a process of its own: python-can may be there for
# the tests (Debian's, on another interpreter's path) and not for it.
CLI_HAS_PYTHON_CAN = subprocess.run([sys.executable, "-c", "import can"],
                                    stderr=subprocess.DEVNULL).returncode == 0


def needs_cli_python_can(fmt):
    if fmt not in ("candump", "pcapng") and not CLI_HAS_PYTHON_CAN:
        pytest.skip("python-can is not importable by %s" % sys.executable)


def cli(*args, stdin=None):
    return subprocess.run(PY + [str(a) for a in args], input=stdin, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, universal_newlines=True, timeout=120)


def decoded(text):
    """The decoded part of each text line (after the time and the channel)."""
    return [line.split(None, 2)[2] for line in text.splitlines()]


@pytest.mark.parametrize("fmt", ["pcapng", "blf", "asc", "csv", "sqlite"])
def test_decode_of_every_format_equals_the_candump_log(tmp_path, fmt):
    needs_cli_python_can(fmt)
    log = tmp_path / "a.log"
    with traces.TraceWriter(log) as out:
        for f in one_frame_of_every_type():
            out.write(f)
    other = tmp_path / ("a" + SUFFIX.get(fmt, "." + fmt))
    r = cli("convert", log, other)
    assert r.returncode == 0, r.stderr
    n = len(protocol.COMMANDS)
    assert "convert: %d frames read, %d written, candump -> %s" % (n, n, fmt) in r.stderr
    want, got = cli("decode", log), cli("decode", other)
    assert got.returncode == 0, got.stderr
    assert decoded(got.stdout) == decoded(want.stdout)


def test_python_can_candump_and_candump_x_lines_decode(tmp_path):
    frames = list(one_frame_of_every_type())[:4]
    path = tmp_path / "pycan.log"
    writer = can.CanutilsLogWriter(str(path), channel="can0")
    for f in frames:
        writer.on_message_received(python_can.message_from_frame(f))
    writer.stop()
    assert path.read_text().splitlines()[0].endswith((" R", " T"))  # python-can's direction
    got = cli("decode", path)
    assert got.returncode == 0, got.stderr
    log = tmp_path / "ours.log"
    with traces.TraceWriter(log) as out:
        for f in frames:
            out.write(f)
    assert decoded(got.stdout) == decoded(cli("decode", log).stdout)
    # candump -x: direction and the FD flags between the interface and the id
    f = frames[0]
    line = " (1700000000.000001)  can0  RX B -  %03X  [%02d]  %s\n" % (
        f.can_id, len(f.data), " ".join("%02X" % b for b in f.data))
    got = cli("decode", "-", "--json", stdin=line)
    assert got.returncode == 0, got.stderr
    assert json.loads(got.stdout)["node"] == 9


@pytest.mark.parametrize("fmt, args, message", [
    ("candump", ["convert", "{d}/none.blf", "{d}/x.log"], "cannot read"),
    ("asc", ["decode", "--format", "asc", "{d}/a.pcapng"], "asc trace unreadable"),
    ("candump", ["convert", "{d}/a.log", "-", "--to", "blf"], "to a file, not stdout"),
])
def test_trace_errors_are_one_line(tmp_path, fmt, args, message):
    needs_cli_python_can(fmt)
    with traces.TraceWriter(tmp_path / "a.log") as out:
        for f in list(one_frame_of_every_type())[:3]:
            out.write(f)
    traces.convert(tmp_path / "a.log", tmp_path / "a.pcapng")
    r = cli(*[a.format(d=tmp_path) for a in args])
    assert r.returncode == 1
    assert message in r.stderr and "Traceback" not in r.stderr


@pytest.mark.parametrize("fmt", ["pcapng", "blf"])
def test_record_writes_other_formats(tmp_path, fmt):
    require_can()
    needs_cli_python_can(fmt)
    out = tmp_path / ("rec." + fmt)
    # It ends on its count; its own deadline ends it well before the wait
    # below, so a frame it missed shows as such, with its summary line.
    rec = subprocess.Popen(PY + ["record", "-o", str(out), "--count", "5", "--seconds", "60"],
                           stderr=subprocess.PIPE, universal_newlines=True)
    peer = Peer()
    try:
        assert "recording" in rec.stderr.readline()  # subscribed: nothing missed
        sent = list(one_frame_of_every_type())[:5]
        for f in sent:
            peer.send_fd(f.can_id, f.data)
        rc = rec.wait(timeout=180)
        summary = rec.stderr.read()
        assert rc == 0, summary
    finally:
        peer.close()
        if rec.poll() is None:
            rec.kill()
    got = list(traces.read_trace(out))
    # BLF holds DLC lengths: a 9-byte frame goes as 12, zero padded (said).
    pad = fit.next_fd_length if fmt == "blf" else (lambda n: n)
    assert [(g.can_id, g.data, g.fd) for g in got] == \
        [(f.can_id, f.data.ljust(pad(len(f.data)), b"\0"), True) for f in sent], summary
    if any(len(f.data) != pad(len(f.data)) for f in sent):
        assert "padded with zeros" in summary


def test_without_python_can_its_formats_are_one_line_errors(tmp_path):
    # A command line whose interpreter lacks python-can (python-can's
    # formats only; candump and pcapng are ours).
    log = tmp_path / "a.log"
    with traces.TraceWriter(log) as out:
        out.write(FRAMES[1])
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]))
    code = ("import sys, builtins\n"
            "real = builtins.__import__\n"
            "def no_can(name, *a, **k):\n"
            "    if name == 'can' or name.startswith('can.'):\n"
            "        raise ImportError(name)\n"
            "    return real(name, *a, **k)\n"
            "builtins.__import__ = no_can\n"
            "from vartel.cli import main\n"
            "sys.exit(main(sys.argv[1:]))\n")
    for args in (["convert", str(log), str(tmp_path / "a.blf")],
                 ["convert", str(log), str(tmp_path / "b.pcapng")]):
        r = subprocess.run([sys.executable, "-c", code] + args, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, universal_newlines=True, env=env,
                           timeout=120)
        if args[-1].endswith(".pcapng"):
            assert r.returncode == 0, r.stderr
        else:
            assert r.returncode == 1 and "Traceback" not in r.stderr
            assert "pip install 'vartel[can]' (Debian: python3-can)" in r.stderr
