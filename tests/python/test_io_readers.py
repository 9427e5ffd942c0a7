"""Our readers of other tools' traces (TRC of every version, ASC, BLF,
compressed input) against traces built from the formats' published
descriptions (tracedata.py): every frame field by field against the
description, and against python-can's reader (the installed one, and a
newer release in another interpreter where one is found) for the frames
python-can reads as the description does."""
from __future__ import annotations

import bz2
import datetime
import glob
import gzip
import json
import lzma
import os
import subprocess
import sys
from typing import Any, Dict, List, Optional

import pytest
import tracedata as td

from vartel.io.candump import LogFrame
from vartel.io.formats import TraceError, format_of
from vartel.io.traces import read_trace
from vartel.io.trc import write_trc

ERR = 0x20000000

STARTTIME_NS = int((datetime.datetime(1899, 12, 30, tzinfo=datetime.timezone.utc)
                    + datetime.timedelta(days=float(td.STARTTIME))).timestamp()) * 10**9
ASC_START_NS = int(datetime.datetime(2023, 3, 15, 13).timestamp()) * 10**9  # local time
BLF_START_NS = ASC_START_NS


def _check(got: List[Any], want: List[td.Want], start_ns: int) -> None:
    assert len(got) == len(want), got
    for g, w in zip(got, want):
        assert (g.timestamp_ns, g.channel, hex(g.can_id), g.data.hex(), g.fd, g.flags, g.dlc) \
            == (start_ns + w.offset_ns, w.channel, hex(w.can_id), w.data.hex(), w.fd,
                w.flags, w.dlc), "frame %d" % g.lineno


def _write(path: Any, text: "str | bytes") -> str:
    name = str(path)
    data = text.encode() if isinstance(text, str) else text
    opener = {".gz": gzip.open, ".bz2": bz2.open, ".xz": lzma.open}.get(
        os.path.splitext(name)[1], open)
    with opener(name, "wb") as f:
        f.write(data)
    return name


def _blf() -> "tuple[bytes, List[td.Want]]":
    objs, want = td.blf_objects()
    return td.blf_file(objs), want


@pytest.mark.parametrize("version", sorted(td.TRC))
def test_every_trc_version_reads_whole_with_absolute_times(tmp_path: Any, version: str) -> None:
    text, want = td.TRC[version]
    start = 0 if version == "1.0" else STARTTIME_NS  # 1.0 has no $STARTTIME
    _check(list(read_trace(_write(tmp_path / "t.trc", text))), want, start)


def test_asc_keeps_remote_classic_and_error_frames_of_fd_channels(tmp_path: Any) -> None:
    _check(list(read_trace(_write(tmp_path / "t.asc", td.ASC))), td.ASC_WANT, ASC_START_NS)


def test_blf_reads_fd64_padding_remote_error_and_split_objects(tmp_path: Any) -> None:
    data, want = _blf()
    _check(list(read_trace(_write(tmp_path / "t.blf", data))), want, BLF_START_NS)


@pytest.mark.parametrize("suffix", [".gz", ".bz2", ".xz"])
@pytest.mark.parametrize("fmt", ["trc", "asc", "blf", "log", "csv"])
def test_compressed_input_by_suffix(tmp_path: Any, fmt: str, suffix: str) -> None:
    if fmt == "csv":  # python-can's reader, on the decompressed text
        pytest.importorskip("can")
        text = "timestamp,arbitration_id,extended,remote,error,dlc,data\n" \
               "1678885200.000100,0x123,0,0,0,2,AQI=\n"
        want = [td.Want(100000, None, 0x123, b"\1\2")]
        start = 1678885200 * 10**9
    elif fmt == "log":
        text: "str | bytes" = "(1678885200.000100) can0 123#0102\n"
        want = [td.Want(100000, "can0", 0x123, b"\1\2")]
        start = 1678885200 * 10**9
    elif fmt == "blf":
        text, want = _blf()
        start = BLF_START_NS
    else:
        text, want = (td.TRC["2.1"] if fmt == "trc" else (td.ASC, td.ASC_WANT))
        start = STARTTIME_NS if fmt == "trc" else ASC_START_NS
    name = _write(tmp_path / ("t.%s%s" % (fmt, suffix)), text)
    assert format_of(name) == ("candump" if fmt == "log" else fmt)
    _check(list(read_trace(name)), want, start)


@pytest.mark.parametrize("name,text,reason", argvalues=[
    ("cut.asc.gz", None, "damaged"),
    ("bad.trc", td.TRC_21.replace("0300 Rx -   4", "0300 Rx -  99"), "line 13: bad DLC 99"),
    ("bad.trc", td.TRC_21.replace("0123 Rx -   8    01", "0123 Rx -   8    0Z"),
     "line 9: bad data byte"),
    ("short.trc", td.TRC_21.replace("0123 Rx -   8    01 02", "0123 Rx -   8    "),
     "line 9: 6 data bytes for DLC 8"),
    ("bad.asc", td.ASC.replace("d 3 01 02 03", "d 3 01 02"), "line 8: 2 data bytes"),
    ("bad.blf", b"LOGG" + bytes(10), "not a BLF file"),
    ("x.db.gz", b"", "compressed SQLite"),
], ids=["gzip-cut", "trc-dlc", "trc-hex", "trc-short", "asc-short", "blf-header", "sqlite-gz"])
def test_damaged_input_is_refused_with_its_place(tmp_path: Any, name: str,
                                                 text: "Optional[str | bytes]",
                                                 reason: str) -> None:
    path = str(tmp_path / name)
    if text is None:  # a gzip'd trace cut short
        _write(path, td.ASC)
        with open(path, "rb") as f:
            whole = f.read()
        with open(path, "wb") as f:
            f.write(whole[:len(whole) // 2])
    else:
        _write(path, text)
    with pytest.raises(TraceError, match=reason):
        list(read_trace(path))


@pytest.mark.parametrize("name,text,frame,counted", [
    ("t.trc", td.TRC_21.replace("     0123 Rx", "     0FFF Rx"), 0,
     ["1 standard identifiers above 0x7FF read as extended",
      "1 status, error counter and event lines (no frames) skipped"]),
    ("t.asc", td.ASC.replace("1  123             Rx", "1  FFF             Rx").replace(
        "1 1 a 16", "1 1 b 16"), 0,
     ["1 standard identifiers above 0x7FF read as extended",
      "1 CAN FD frames whose DLC does not match their data length (data as given)"]),
], ids=["trc", "asc"])
def test_what_is_read_otherwise_is_counted_in_one_line_each(
        tmp_path: Any, caplog: Any, name: str, text: str, frame: int,
        counted: List[str]) -> None:
    """A standard identifier beyond 11 bits is kept, extended (never
    masked); it and the other readings that are not the line's own are
    counted, one warning line per reason at the end of the file."""
    path = _write(tmp_path / name, text)
    with caplog.at_level("WARNING", logger="vartel"):
        frames = list(read_trace(path))
    assert frames[frame].can_id == td.EFF | 0xFFF
    assert sorted(r.getMessage() for r in caplog.records) == sorted(
        "%s: %s" % (path, c) for c in counted)


# --- python-can's readers --------------------------------------------------

_DUMP = """
import json, sys, can
reader = {"trc": can.TRCReader, "asc": can.ASCReader, "blf": can.BLFReader}[sys.argv[2]]
kw = {"relative_timestamp": False} if sys.argv[2] == "asc" else {}
out = [dict(t=m.timestamp, id=m.arbitration_id, x=m.is_extended_id, r=m.is_remote_frame,
            e=m.is_error_frame, fd=m.is_fd, brs=m.bitrate_switch, esi=m.error_state_indicator,
            d=bytes(m.data).hex(), ch=m.channel) for m in reader(sys.argv[1], **kw)]
print(json.dumps([can.__version__, out]))
"""


def _pythons() -> List[str]:
    """This interpreter, and one with another python-can release than its
    own ($VARTEL_OTHER_PYTHON_CAN, else the first of the matrix venvs)."""
    found = [sys.executable]
    mine = subprocess.run([sys.executable, "-c", "import can; print(can.__version__)"],
                          capture_output=True, text=True).stdout.strip()
    env = os.environ.get("VARTEL_OTHER_PYTHON_CAN")
    candidates = [env] if env else sorted(glob.glob(os.path.expanduser(
        "~/.cache/vartel/venvs/*/bin/python")))
    for exe in candidates:
        r = subprocess.run([exe, "-c", "import can; print(can.__version__)"],
                           capture_output=True, text=True)
        if r.returncode == 0 and r.stdout.strip() != mine:
            found.append(exe)
            break
    return found


@pytest.fixture(scope="module")
def pythons() -> List[str]:
    pytest.importorskip("can")
    return _pythons()


def _python_can(exe: str, path: str, fmt: str) -> "tuple[str, List[Dict[str, Any]]]":
    r = subprocess.run([exe, "-c", _DUMP, path, fmt], capture_output=True, text=True,
                       timeout=120)
    assert r.returncode == 0, r.stderr
    version, msgs = json.loads(r.stdout)
    return version, msgs


def _agree(msg: Dict[str, Any], frame: Any, start_ns: int = 0, bus: int = 0) -> None:
    """python-can's Message and our frame say the same (where python-can is
    right); `start_ns`: what python-can leaves out of the time (4.1 takes
    no $STARTTIME); `bus`: python-can's first channel number (TRC: 1)."""
    assert abs(msg["t"] * 1e9 - (frame.timestamp_ns - start_ns)) < 2000
    assert msg["id"] == frame.can_id & 0x1FFFFFFF
    assert msg["x"] == bool(frame.can_id & td.EFF)
    assert msg["r"] == bool(frame.can_id & td.RTR)
    assert msg["fd"] == frame.fd
    assert (msg["brs"], msg["esi"]) == (bool(frame.flags & td.BRS), bool(frame.flags & td.ESI))
    if not msg["r"]:
        assert msg["d"] == frame.data.hex()
    assert int(msg["ch"]) - bus == int(frame.channel)


def test_python_can_reads_the_asc_and_blf_frames_it_can_as_we_do(tmp_path: Any,
                                                                  pythons: List[str]) -> None:
    data, _ = _blf()
    cases = [("asc", _write(tmp_path / "t.asc", td.ASC), td.ASC_PYTHON_CAN_RIGHT),
             ("blf", _write(tmp_path / "t.blf", data), td.BLF_PYTHON_CAN_RIGHT)]
    for exe in pythons:
        for fmt, path, right in cases:
            ours = list(read_trace(path))
            version, msgs = _python_can(exe, path, fmt)
            assert len(msgs) == len(ours), (version, fmt)
            for i in right:
                _agree(msgs[i], ours[i])


def test_python_can_reads_trc_2_1_data_frames_as_we_do(tmp_path: Any,
                                                        pythons: List[str]) -> None:
    """python-can's classic and FD frames of BRS alone agree with ours
    (its FE/BI flags do not: FE is ESI alone, BI both; 4.1 reads DT lines
    only)."""
    path = _write(tmp_path / "t.trc", td.TRC_21)
    ours = list(read_trace(path))
    for exe in pythons:
        try:
            version, msgs = _python_can(exe, path, "trc")
        except AssertionError:  # a release that refuses 2.1
            continue
        by_id = {m["id"]: m for m in msgs}
        for frame in ours:
            old = version.startswith("4.1.")  # reads DT lines only
            if frame.can_id & 0x1FFFFFFF in ((0x123,) if old else (0x123, 0x1CFFFFFF)):
                _agree(by_id[frame.can_id & 0x1FFFFFFF], frame,
                       STARTTIME_NS if version.startswith("4.1.") else 0, bus=1)


# --- our TRC writer ----------------------------------------------------------

def test_trc_writer_round_trips_every_kind_of_frame(tmp_path: Any) -> None:
    """Classic, extended, FD with each BRS/ESI, remote (also from an FD
    channel), DLC 9-15 and PEAK-shaped error frames come back as written,
    at absolute times to the µs, with nothing counted as changed."""
    frames = list(read_trace(_write(tmp_path / "in.trc", td.TRC_21)))
    frames += list(read_trace(_write(tmp_path / "in.asc", td.ASC)))[:4]
    frames = sorted(frames, key=lambda f: f.timestamp_ns)
    path = str(tmp_path / "out.trc")
    with open(path, "w") as out:
        writer = write_trc(out, frames)
    assert (writer.count, writer.changed) == (len(frames), {})
    back = list(read_trace(path))
    assert [f[:6] + (f.dlc,) for f in back] == [f[:6] + (f.dlc,) for f in frames]


def test_trc_writer_counts_what_it_changes(tmp_path: Any) -> None:
    start = 1700000000 * 10**9
    frames = [LogFrame(start + 1500, "can1", 0x43, bytes(14), True, 0, 1),
              LogFrame(start + 2000, "can1", ERR | 0x04, bytes([0, 4, 0, 0, 0, 0, 0, 0]),
                       False, 0, 2)]
    path = str(tmp_path / "out.trc")
    with open(path, "w") as out:
        writer = write_trc(out, frames)
    assert writer.changed == {
        "times cut to the microsecond": 1,
        "CAN FD frames padded to the next CAN FD length": 1,
        "error frames written as PEAK's error bytes (other classes dropped)": 1}
    back = list(read_trace(path))
    assert [(f.timestamp_ns, f.channel, f.data) for f in back][0] == (start + 1000, "1",
                                                                        bytes(16))
    assert back[1].can_id == ERR | td.PROT_BUS | td.CNT


def test_python_can_reads_our_trc(tmp_path: Any, pythons: List[str]) -> None:
    frames = list(read_trace(_write(tmp_path / "in.trc", td.TRC_21)))
    path = str(tmp_path / "out.trc")
    with open(path, "w") as out:
        start_ns = write_trc(out, frames).start_ns
    for exe in pythons:
        try:
            version, msgs = _python_can(exe, path, "trc")
        except AssertionError:  # a release that refuses 2.1
            continue
        by_id = {m["id"]: m for m in msgs}
        old = version.startswith("4.1.")
        for frame in frames:
            if frame.can_id & 0x1FFFFFFF in ((0x123,) if old else (0x123, 0x1CFFFFFF)):
                _agree(by_id[frame.can_id & 0x1FFFFFFF], frame,
                       start_ns or 0 if old else 0, bus=1)


@pytest.mark.parametrize("header,lines,want", [
    # decimal base: identifier, DLC and data in decimal
    ("base dec  timestamps absolute", ["0.5 1  291  Rx d 2 1 255"],
     [(500000000, 0x123, b"\x01\xff")]),
    # relative: each time after the one before
    ("base hex  timestamps relative", ["0.5 1 123 Rx d 1 01", "0.25 1 124 Rx d 1 02"],
     [(500000000, 0x123, b"\1"), (750000000, 0x124, b"\2")]),
], ids=["dec", "relative"])
def test_asc_header_variants(tmp_path: Any, header: str, lines: List[str],
                             want: "List[tuple[int, int, bytes]]") -> None:
    text = "date %s\n%s\n%s\n" % (td.ASC_DATE, header, "\n".join(lines))  # no trigger block
    got = list(read_trace(_write(tmp_path / "t.asc", text)))
    assert [(f.timestamp_ns - ASC_START_NS, f.can_id, f.data) for f in got] == want
