"""Hostile input for the decoders: random bytes, truncated lines, huge
lengths, unknown types. Every input either decodes or raises the module's
own error (NotOurs, LogError); nothing else escapes."""
import asyncio
import contextlib
import os
import random
import re
import resource
import signal
import socket
import struct
import subprocess
import sys
import time

import pytest
from hypothesis import given, settings, strategies as st

import vartel
from conftest import CANFD_FRAME, UNDER_SANITIZER, Sim, require_can, sim_binary
from vartel import protocol
from vartel.io import candump
from vartel.io import pcapng as pcapng_io, python_can, traces

FRAME_TEXT = st.text(alphabet="0123456789ABCDEFabcdef#R._ ()can-:\t[]xyz'", max_size=200)


@pytest.mark.nocan_heavy
@settings(max_examples=3000, deadline=None)
@given(can_id=st.integers(min_value=0, max_value=2**32 - 1), data=st.binary(max_size=80))
def test_decode_any_frame(can_id, data):
    try:
        msg = vartel.decode(can_id, data)
    except vartel.NotOurs:
        return
    assert len(data) <= 64
    protocol.to_dict(msg)
    vartel.describe(msg)


@pytest.mark.nocan_heavy
@settings(max_examples=3000, deadline=None)
@given(line=FRAME_TEXT)
def test_parse_any_line(line):
    try:
        frame = candump.parse_line(line, 1)
    except candump.LogError:
        return
    if frame is not None:
        assert len(frame.data) <= 64


def test_truncations_of_real_lines():
    """Every prefix of valid lines, and random byte flips."""
    lines = [
        "(1700000000.000100) can0 043##40102030405060708090A0B0C0D0E",
        "  can0  043  [14]  01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E",
        " (1700000000.000100)  can0  12345678   [8]  00 01 02 03 04 05 06 07",
        "(1700000000.000100) can0 123#R2",
    ]
    rng = random.Random(1)
    count = 0
    for line in lines:
        variants = [line[:i] for i in range(len(line) + 1)]
        for _ in range(500):
            b = bytearray(line.encode())
            b[rng.randrange(len(b))] = rng.randrange(32, 127)
            variants.append(b.decode())
        for v in variants:
            count += 1
            try:
                f = candump.parse_line(v, 1)
            except candump.LogError:
                continue
            if f is not None:
                try:
                    vartel.decode(f.can_id, f.data)
                except vartel.NotOurs:
                    pass
    assert count > 2000


# ---------------------------------------------------------------------------
# Live probes (can0 and the simulator): the tools never lose, hang or lie.

PY = [sys.executable, "-m", "vartel"]
SUMMARY = re.compile(r"record: (\d+) frames, (\d+) dropped \(kernel (\d+), queue (\d+)\)")
BURST_ID = 0x7F3  # a standard id of nobody's
MARKER_ID = 0x7F4


def wait_until(condition, timeout_s=60.0, what="condition"):
    deadline = time.monotonic() + timeout_s
    while not condition():
        assert time.monotonic() < deadline, "timed out waiting for " + what
        time.sleep(0.05)


def raw_sender():
    s = socket.socket(socket.PF_CAN, socket.SOCK_RAW, socket.CAN_RAW)
    s.setsockopt(socket.SOL_CAN_RAW, socket.CAN_RAW_FD_FRAMES, 1)
    s.bind(("can0",))
    return s


def send_all(sock, frame, count):
    """Sends `count` copies; retries a full queue; returns how many went."""
    sent = 0
    for _ in range(count):
        for _ in range(10000):
            try:
                sock.send(frame)
                sent += 1
                break
            except OSError as e:
                if e.errno not in (105, 11):  # ENOBUFS, EAGAIN
                    raise
                time.sleep(0.0005)
    return sent


def start_record(path, *extra, preexec_fn=None):
    proc = subprocess.Popen(PY + ["record", "-o", str(path)] + list(extra),
                            stderr=subprocess.PIPE, universal_newlines=True,
                            preexec_fn=preexec_fn)
    assert "recording" in proc.stderr.readline()  # subscribed from here on
    return proc


def newest_marker(path):
    """The number in the last MARKER_ID line written (its first 8 data
    bytes, little-endian), or 0."""
    token, newest = " %03X##" % MARKER_ID, 0
    with open(path) as fh:
        for line in fh:
            if token in line:
                newest = int.from_bytes(bytes.fromhex(line.split("##")[1][1:17]), "little")
    return newest


def lines_with(path, can_id):
    token = " %03X#" % can_id
    with open(path) as fh:
        return sum(token in line for line in fh)


def test_record_counts_every_frame_it_loses_and_exits_1(tmp_path):
    """Stopped during a burst larger than its buffers, then SIGTERM: every
    frame is either a complete line or counted as dropped, the summary
    says so and the exit status is 1."""
    require_can()
    out = tmp_path / "burst.log"
    rec = start_record(out)
    sock = raw_sender()
    try:
        os.kill(rec.pid, signal.SIGSTOP)
        try:
            frame = CANFD_FRAME.pack(BURST_ID, 8, 0x04, 0, 0, bytes(64))
            sent = send_all(sock, frame, 250000)
        finally:
            os.kill(rec.pid, signal.SIGCONT)
        # A numbered marker after the burst; once record has written it,
        # it has taken everything before it. The first may be dropped
        # while the buffers are still full: one more goes out when the
        # newest has not shown within 2 s.
        markers, marker_sent_at = 0, 0.0

        def caught_up():
            nonlocal markers, marker_sent_at
            if markers and os.path.exists(out) and newest_marker(out) == markers:
                return True
            if not markers or time.monotonic() - marker_sent_at > 2.0:
                n = markers + 1
                if send_all(sock, CANFD_FRAME.pack(MARKER_ID, 8, 0x04, 0, 0,
                                                   n.to_bytes(8, "little") + bytes(56)), 1):
                    markers = n
                marker_sent_at = time.monotonic()
            time.sleep(0.2)
            return False

        wait_until(caught_up, 300, "record to catch up")
        rec.send_signal(signal.SIGTERM)
        err = rec.communicate(timeout=120)[1]
    finally:
        sock.close()
        if rec.poll() is None:
            rec.kill()
    m = SUMMARY.search(err)
    assert m, err
    frames, dropped, kernel, queue = (int(x) for x in m.groups())
    assert dropped == kernel + queue > 0, err
    assert rec.returncode == 1 and "--allow-drops" in err
    text = out.read_text()
    assert text.endswith("\n") and text.count("\n") == frames
    lost_markers = markers - lines_with(out, MARKER_ID)
    assert lines_with(out, BURST_ID) + dropped - lost_markers == sent, (sent, m.group(0))


def test_record_on_a_full_disk_says_so(tmp_path):
    """/dev/full: the write error ends record with exit 1 and the summary."""
    require_can()
    rec = start_record("/dev/full")
    sock = raw_sender()
    try:
        frame = CANFD_FRAME.pack(BURST_ID, 8, 0x04, 0, 0, bytes(64))
        wait_until(lambda: send_all(sock, frame, 50) and rec.poll() is not None, 120,
                   "record to fail")
    finally:
        sock.close()
        if rec.poll() is None:
            rec.kill()
    err = rec.stderr.read()
    assert rec.returncode == 1
    assert "No space left on device" in err and SUMMARY.search(err), err
    assert SUMMARY.search(err).group(1) == "0", err  # none reached it


@pytest.mark.skipif(os.environ.get("VCAN_RUN_INSIDE_VM") != "1" or os.geteuid() != 0,
                    reason="mounts a small tmpfs (only inside the rig)")
def test_a_log_cut_by_a_full_disk_still_decodes(tmp_path):
    """record into a 64 KiB tmpfs: it fails with the reason; decode reads
    every complete line of what is there and exits 0."""
    require_can()
    mnt = tmp_path / "small"
    mnt.mkdir()
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", str(mnt)], check=True)
    try:
        out = mnt / "rec.log"
        rec = start_record(out)
        sock = raw_sender()
        try:
            frame = CANFD_FRAME.pack(BURST_ID, 64, 0x04, 0, 0, bytes(range(64)))
            wait_until(lambda: send_all(sock, frame, 100) and rec.poll() is not None, 120,
                       "record to fill the disk")
        finally:
            sock.close()
        err = rec.stderr.read()
        assert rec.returncode == 1 and "No space left on device" in err, err
        assert_summary_matches_the_file(err, out)
        d = subprocess.run(PY + ["decode", str(out)], stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, universal_newlines=True, timeout=120)
        complete = out.read_text().count("\n")
        assert d.returncode == 0, d.stderr
        assert complete > 100 and len(d.stdout.splitlines()) == complete
    finally:
        subprocess.run(["umount", str(mnt)], check=False)


def assert_summary_matches_the_file(err, path):
    """The summary's frame count is the file's: every line whole (a write
    that failed midway is cut back to the last whole line)."""
    m = SUMMARY.search(err)
    assert m, err
    text = path.read_text()
    assert text == "" or text.endswith("\n"), text[-80:]
    assert int(m.group(1)) == text.count("\n"), (m.group(0), text.count("\n"))
    return int(m.group(1))


def test_sighup_ends_record_with_every_frame_taken_on_disk(tmp_path):
    """A closed terminal (SIGHUP) ends record as SIGTERM does: what it took
    is flushed and summed up. It used to die with its buffer: no summary,
    and none of the last second's frames on disk."""
    require_can()
    out = tmp_path / "hup.log"
    rec = start_record(out)
    sock = raw_sender()
    try:
        sent = send_all(sock, CANFD_FRAME.pack(BURST_ID, 8, 0x04, 0, 0, bytes(64)), 1000)
        rec.send_signal(signal.SIGHUP)  # before the idle flush (0.2 s)
        err = rec.communicate(timeout=120)[1]
    finally:
        sock.close()
        if rec.poll() is None:
            rec.kill()
    assert rec.returncode == 0, err
    frames = assert_summary_matches_the_file(err, out)
    assert 0 < frames <= sent and lines_with(out, BURST_ID) == frames


def test_record_under_nohup_outlives_its_terminal(tmp_path):
    """With SIGHUP ignored on start (nohup), a hang-up does not end it."""
    require_can()
    out = tmp_path / "nohup.log"
    rec = start_record(out, preexec_fn=lambda: signal.signal(signal.SIGHUP, signal.SIG_IGN))
    sock = raw_sender()
    try:
        rec.send_signal(signal.SIGHUP)
        frame = CANFD_FRAME.pack(MARKER_ID, 8, 0x04, 0, 0, bytes(64))
        wait_until(lambda: send_all(sock, frame, 1) and lines_with(out, MARKER_ID) >= 3, 60,
                   "record to go on writing after SIGHUP")
        assert rec.poll() is None
        rec.send_signal(signal.SIGTERM)
        err = rec.communicate(timeout=120)[1]
    finally:
        sock.close()
        if rec.poll() is None:
            rec.kill()
    assert rec.returncode == 0, err
    assert_summary_matches_the_file(err, out)


@pytest.mark.parametrize("name", ["full.log", "full.pcapng"])
def test_record_on_a_full_file_system_counts_what_reached_the_file(tmp_path, name):
    """A file size limit (RLIMIT_FSIZE: writes fail with EFBIG, as on a full
    disk) stops record midway through a write: the summary counts the frames
    in the file, not those handed to the writer, and the file holds no frame
    cut short (it used to say 19678 frames with 18,619 lines there)."""
    require_can()
    out = tmp_path / name

    def small_files():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # EFBIG instead of death
        resource.setrlimit(resource.RLIMIT_FSIZE, (100000, 100000))

    rec = start_record(out, preexec_fn=small_files)
    sock = raw_sender()
    try:
        frame = CANFD_FRAME.pack(BURST_ID, 64, 0x04, 0, 0, bytes(range(64)))
        wait_until(lambda: send_all(sock, frame, 200) and rec.poll() is not None, 120,
                   "record to reach the limit")
        err = rec.stderr.read()
    finally:
        sock.close()
        if rec.poll() is None:
            rec.kill()
    assert rec.returncode == 1 and "File too large; the log ends early" in err, err
    m = SUMMARY.search(err)
    assert m, err
    frames = int(m.group(1))
    if name.endswith(".log"):
        assert assert_summary_matches_the_file(err, out) == frames
    assert frames > 100 and out.stat().st_size <= 100000
    d = subprocess.run(PY + ["decode", str(out)], stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, universal_newlines=True, timeout=120)
    assert d.returncode == 0 and len(d.stdout.splitlines()) == frames, d.stderr


def test_record_with_a_bad_channel_keeps_the_existing_file(tmp_path):
    old = tmp_path / "old.log"
    old.write_text("(1.000000) can0 021##40000\n")
    r = subprocess.run(PY + ["record", "-c", "nosuch0", "-o", str(old)], stderr=subprocess.PIPE,
                       universal_newlines=True, timeout=120)
    assert r.returncode == 1 and "cannot open nosuch0" in r.stderr
    assert old.read_text() == "(1.000000) can0 021##40000\n"


@contextlib.contextmanager
def two_simulators_on_nodes_2_3():
    """Two simulators both playing nodes 2-3 (ids that two nodes share)."""
    require_can()
    sims = [subprocess.Popen([sim_binary(), "--nodes", "2-3", "--sensors-off", "--seed", seed],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                             universal_newlines=True) for seed in ("1", "2")]
    try:
        for s in sims:
            assert "ready" in s.stdout.readline()
        yield
    finally:
        for s in sims:
            s.terminate()
            s.wait(timeout=30)


def test_duplicate_node_ids_are_reported_as_such():
    """scan lists all four answers, marks them, names the ids on stderr and
    exits 1."""
    with two_simulators_on_nodes_2_3():
        r = subprocess.run(PY + ["scan", "--timeout", "2"], stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, universal_newlines=True, timeout=120)
    assert r.returncode == 1, r.stderr
    lines = r.stdout.splitlines()
    assert sorted(int(line.split()[0]) for line in lines) == [2, 2, 3, 3]
    assert all(line.endswith("(duplicate id)") for line in lines)
    assert "node id 2 answered 2 times" in r.stderr and "node id 3 answered 2 times" in r.stderr


@pytest.mark.parametrize("awaited", [False, True], ids=["Host", "AsyncHost"])
def test_heartbeat_reports_duplicate_ids_blocking_and_awaited(awaited, caplog):
    with two_simulators_on_nodes_2_3(), vartel.Host("can0") as host:
        if awaited:
            found = asyncio.run(vartel.AsyncHost(host).heartbeat(2.0))
        else:
            found = host.heartbeat(2.0)
    assert sorted(found) == [2, 3]
    assert sorted(node for node, _ in found.every) == [2, 2, 3, 3]
    assert found.duplicates == {2: 2, 3: 2}
    warned = [r.getMessage() for r in caplog.records if r.name == "vartel"]
    assert any("node id 2 answered 2 times" in w for w in warned), warned


# ---------------------------------------------------------------------------
# Hostile and endless files through every tool that reads a trace: each ends
# with one error line that says where (a line or a byte offset), exit 1, no
# traceback; memory and time bounded (the child runs under RLIMIT_AS, and a
# timeout that only a hang reaches).

MEMORY_LIMIT = 100 << 20  # the address space of a tool's process; it needs about 40-60 MB
SUMMARY_LINE = re.compile(r"^(convert|replay): \d+ frames")
POSITION = re.compile(r"(line \d+|byte \d+|frame \d+)")
T0_NS = 1700000000 * 10**9


def tool(args, stdin=None, limit=MEMORY_LIMIT, timeout=120):
    """`vartel ARGS` in a child with its address space limited (not under
    the sanitizers, which reserve terabytes of shadow): (rc, stderr)."""
    def bound():
        if limit and not UNDER_SANITIZER:
            resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    r = subprocess.run(PY + list(args), stdin=stdin, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE, universal_newlines=True, timeout=timeout,
                       preexec_fn=bound)
    return r.returncode, r.stderr


def assert_one_error_line(rc, err, command, position=True):
    """Exit 1 and one error line (beside the command's summary line), that
    names the position; no traceback."""
    assert "Traceback" not in err and "Error:" not in err, err
    errors = [line for line in err.splitlines() if not SUMMARY_LINE.match(line)]
    assert rc == 1 and len(errors) == 1, (rc, err)
    assert errors[0].startswith("vartel %s: " % command), err
    if position:
        assert POSITION.search(errors[0]), err
    return errors[0]


def pcapng_block(kind, body):
    return struct.pack("<II", kind, 12 + len(body)) + body + struct.pack("<I", 12 + len(body))


def pcapng(*blocks):
    return b"".join(blocks)


SHB = pcapng_block(pcapng_io._SHB, struct.pack("<IHHq", 0x1A2B3C4D, 1, 0, -1))


def idb(name=b"can0"):
    return pcapng_block(pcapng_io._IDB, struct.pack("<HHI", 227, 0, 72) + pcapng_io._option(2, name)
                        + pcapng_io._option(9, b"\x09") + pcapng_io._option(0, b""))


def epb(packet, ts_ns=T0_NS):
    head = struct.pack("<IIIII", 0, ts_ns >> 32, ts_ns & 0xFFFFFFFF, len(packet), len(packet))
    return pcapng_block(pcapng_io._EPB, head + pcapng_io._pad4(packet))


GOOD_PACKET = pcapng_io.socketcan_bytes(0x21, bytes(9), True, 0)
GOOD_LINE = "(1700000000.000000) can0 021##4" + "00" * 9 + "\n"
GOOD_PCAPNG = pcapng(SHB, idb(), epb(GOOD_PACKET))

# name: (file name, contents, what the error says)
HOSTILE_FILES = {
    "pcapng-empty-packet-block": ("t.pcapng", pcapng(SHB, idb(), pcapng_block(pcapng_io._EPB, b"")),
                                  "byte 68: packet block of 12 bytes"),
    "pcapng-empty-interface-block": ("t.pcapng", pcapng(SHB, pcapng_block(pcapng_io._IDB, b""),
                                                        epb(GOOD_PACKET)),
                                     "byte 28: interface block of 12 bytes"),
    "pcapng-short-section-header": ("t.pcapng", struct.pack("<IIII", pcapng_io._SHB, 16,
                                                            0x1A2B3C4D, 16), "byte 0:"),
    "pcapng-no-section-header": ("t.pcapng", bytes(64), "byte 0: no section header"),
    "pcapng-timestamp-beyond-int64": ("t.pcapng", pcapng(SHB, idb(), epb(GOOD_PACKET),
                                                         epb(GOOD_PACKET, ts_ns=1 << 63)),
                                      "byte 172: timestamp beyond"),
    "pcapng-200-data-bytes": ("t.pcapng", pcapng(SHB, idb(), epb(
        struct.pack(">IBBxx", 0x21, 200, 0x04) + bytes(200))), "frame of 200 data bytes"),
    "pcapng-interface-name-not-utf8": ("t.pcapng", pcapng(SHB, idb(b"c\xffn0"), epb(GOOD_PACKET)),
                                       "interface name b'c\\xffn0' is not UTF-8"),
    "pcapng-4-GiB-block": ("t.pcapng", SHB + idb() + struct.pack("<II", pcapng_io._EPB, 0xFFFFFFF0),
                           "block of 4294967280 bytes"),
    "pcapng-cut-inside-a-block": ("t.pcapng", GOOD_PCAPNG[:-10], "truncated"),
    "log-200-data-bytes": ("t.log", GOOD_LINE + GOOD_LINE.replace("00" * 9, "00" * 200),
                           "line 2: 200 data bytes"),
    "log-timestamp-beyond-int64": ("t.log", GOOD_LINE.replace("1700000000.000000",
                                                              "9223372036.854776"),
                                   "line 1: timestamp out of range"),
    "log-cut-last-line": ("t.log", GOOD_LINE + GOOD_LINE[:30], "line 2: incomplete last line"),
    "log-line-too-long": ("t.log", GOOD_LINE + "(1.0) can0 021##4" + "0" * 5000 + "\n",
                          "line 2: line longer than 4096 characters"),
    "log-no-line-end": ("t.log", GOOD_LINE + "x" * (3 << 20),
                        "line 2: no line end within 1048576 characters"),
}


def have_python_can():
    return subprocess.run([sys.executable, "-c", "import can"],
                          stderr=subprocess.DEVNULL).returncode == 0


READERS = {
    "decode": lambda path, tmp: ["decode", path],
    "convert": lambda path, tmp: ["convert", path, str(tmp / "out.log")],
    "replay": lambda path, tmp: ["replay", "--interface", "virtual", "-c",
                                 "vartel-hostile-%d" % os.getpid(), path],
    "monitor": lambda path, tmp: ["monitor", "--replay", path],
    "plot": lambda path, tmp: ["plot", "--list", path],
}


@pytest.mark.parametrize("command", sorted(READERS))
@pytest.mark.parametrize("case", sorted(HOSTILE_FILES))
def test_a_hostile_file_ends_every_reader_with_one_error_line(tmp_path, case, command):
    if command == "replay" and not have_python_can():
        pytest.skip("replay runs over python-can's virtual bus here")
    name, contents, says = HOSTILE_FILES[case]
    path = tmp_path / name
    path.write_bytes(contents if isinstance(contents, bytes) else contents.encode())
    rc, err = tool(READERS[command](str(path), tmp_path))
    line = assert_one_error_line(rc, err, command)
    assert says in line and str(path) in line, line




@pytest.mark.parametrize("argv, stdin", [
    (["decode", "/dev/zero"], None),
    (["decode", "-"], "/dev/zero"),
    (["convert", "/dev/zero", "OUT"], None),
    (["plot", "--list", "/dev/zero"], None),
    (["monitor", "--replay", "/dev/zero"], None),
    (["decode", "--format", "asc", "/dev/zero"], None),
    (["decode", "--format", "pcapng", "/dev/zero"], None),
    (["decode", "BIG"], None),
    (["decode", "-"], "BIG"),
    (["plot", "--list", "BIG"], None),
    (["monitor", "--replay", "BIG"], None),
    (["decode", "--format", "csv", "BIG"], None),
], ids=["decode", "decode-stdin", "convert", "plot", "monitor", "asc", "pcapng", "decode-100MB",
        "decode-100MB-stdin", "plot-100MB", "monitor-100MB", "csv-100MB"])
def test_endless_input_ends_with_one_error_line_in_bounded_memory(tmp_path_factory, tmp_path,
                                                                  argv, stdin):
    """/dev/zero, and a 100 MB file without a line end: one error line under
    a 100 MB address space (the old readers grew without end, or took 2x the
    file and quadratic time)."""
    if ("asc" in argv or "csv" in argv) and not have_python_can():
        pytest.skip("python-can reads that format")
    big = tmp_path_factory.getbasetemp() / "no-line-end.txt"
    if "BIG" in argv + [stdin] and not big.exists():
        with open(big, "wb") as fh:
            fh.write(b"x" * (100 << 20))
    argv = [{"BIG": str(big), "OUT": str(tmp_path / "out.log")}.get(a, a) for a in argv]
    source = {"BIG": str(big)}.get(stdin, stdin)
    with open(source or os.devnull, "rb") as fh:
        rc, err = tool(argv, stdin=fh)
    line = assert_one_error_line(rc, err, argv[0])
    if "pcapng" in argv:
        assert "byte 0: no section header first: not a pcapng file" in line
    else:
        assert "line 1: no line end within 1048576 characters" in line


def test_a_fifo_fed_from_dev_zero_ends_decode_with_one_error_line(tmp_path):
    fifo = tmp_path / "fifo"
    os.mkfifo(str(fifo))
    feeder = subprocess.Popen(["sh", "-c", "exec cat /dev/zero > %s" % fifo],
                              stderr=subprocess.DEVNULL)
    try:
        rc, err = tool(["decode", str(fifo)])
    finally:
        feeder.kill()
        feeder.wait()
    assert "no line end" in assert_one_error_line(rc, err, "decode")


def big_log(path, frames):
    """A log of STEPPER_STATUS frames of nodes 1-3 (58 bytes a line)."""
    with open(path, "w") as fh:
        for i in range(frames):
            msg = protocol.message_from_fields("STEPPER_STATUS", node=1 + i % 3,
                                               motor_id=i % 2, status=1, position=0.01 * i)
            can_id, data = protocol.encode(msg, 1 + i % 3)
            fh.write(candump.format_log_line(T0_NS + i * 1000, "can0", can_id, data, True)
                     + "\n")


def test_plot_list_and_monitor_replay_stream_a_large_log(tmp_path):
    """300,000 frames (17 MB): what plot --list and the monitor's replay hold
    stays bounded (they held every frame decoded: 370 MB)."""
    n = 300000
    log = tmp_path / "big.log"
    big_log(log, n)
    r = subprocess.run(PY + ["plot", "--list", str(log)], stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, universal_newlines=True, timeout=300,
                       preexec_fn=None if UNDER_SANITIZER else lambda: resource.setrlimit(
                           resource.RLIMIT_AS, (MEMORY_LIMIT, MEMORY_LIMIT)))
    assert r.returncode == 0, r.stderr
    assert re.search(r"STEPPER_STATUS.position\s+\[rev\]\s+nodes 1,2,3\s+%d frames" % n, r.stdout)
    drain = ("import resource, sys; from vartel.cli import monitor\n"
             "%s\n"
             "src = monitor.ReplaySource(sys.argv[1], speed=1e9)\n"
             "got = 0\n"
             "while src.pos < src.total and not src.failure:\n"
             "    got += len(src.take(0))\n"
             "print(src.total, got, src.failure)\n"
             % ("" if UNDER_SANITIZER else "resource.setrlimit(resource.RLIMIT_AS, (%d, %d))"
                % (MEMORY_LIMIT, MEMORY_LIMIT)))
    r = subprocess.run([sys.executable, "-c", drain, str(log)], stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, universal_newlines=True, timeout=300)
    assert r.returncode == 0 and r.stdout.split() == [str(n), str(n), "None"], r.stderr


def test_convert_refuses_an_interface_name_a_log_cannot_hold(tmp_path):
    src = tmp_path / "t.log"
    src.write_bytes(GOOD_LINE.replace("can0", "c\xffn0").encode("latin-1"))
    rc, err = tool(["convert", str(src), str(tmp_path / "out.log")])
    assert "frame 1: interface name" in assert_one_error_line(rc, err, "convert")
    rc, err = tool(["decode", str(src)])  # decoding it is fine: the name as read
    assert rc == 0 and not err


def test_sighup_ends_the_simulator_as_sigterm_does():
    """vartel-sim (and `vartel sim`, which runs it in its place) ends on
    SIGHUP with its stats line and exit 0, as on SIGTERM."""
    require_can()
    sim = Sim("--nodes", "1", "--sensors-off")
    sim.stopped = True
    sim.proc.send_signal(signal.SIGHUP)
    err = sim.proc.communicate(timeout=60)[1]
    assert sim.proc.returncode == 0 and "stats: received" in err, err


# ---------------------------------------------------------------------------
# A file cut inside its last record, either format: the frames before it
# come out, the damage is named in one line, exit 1 (a frame that was
# written is lost: the file is damaged, whether log or pcapng).

CUT_FRAMES = [candump.LogFrame(T0_NS + i * 1000, "can0", 0x21, bytes([i]) * 9, True, 0, 0)
              for i in range(20)]


@pytest.mark.parametrize("name, cut", [("cut.log", -7), ("cut.pcapng", -7), ("cut.pcapng", -90)])
def test_a_file_cut_in_its_last_record_is_reported_alike_in_every_format(tmp_path, name, cut):
    whole = tmp_path / ("whole" + os.path.splitext(name)[1])
    with traces.TraceWriter(whole) as out:
        for f in CUT_FRAMES:
            out.write(f)
    path = tmp_path / name
    path.write_bytes(whole.read_bytes()[:cut])
    r = subprocess.run(PY + ["decode", str(path)], stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, universal_newlines=True, timeout=120)
    want = subprocess.run(PY + ["decode", str(whole)], stdout=subprocess.PIPE,
                          universal_newlines=True, timeout=120, check=True).stdout
    assert r.stdout == "".join(want.splitlines(True)[:-1])  # all but the cut one
    line = assert_one_error_line(r.returncode, r.stderr, "decode")
    assert ("incomplete last line" if name.endswith(".log") else "truncated") in line


def test_python_cans_warnings_come_as_one_counted_line(tmp_path):
    """An ASC of our frames, with CRLF line ends, as python-can's writer
    leaves them (a 9-byte CAN FD frame with the length code of 12): decode
    says so in one line with the count, and reads every frame."""
    if not have_python_can():
        pytest.skip("python-can reads ASC")
    asc = tmp_path / "t.asc"
    out = python_can.Writer(str(asc), "asc")  # python-can's writer as it is: 9-byte lengths kept
    for f in CUT_FRAMES:
        out.write(f)
    out.close()
    asc.write_bytes(asc.read_bytes().replace(b"\r\n", b"\n").replace(b"\n", b"\r\n"))
    r = subprocess.run(PY + ["decode", str(asc)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       universal_newlines=True, timeout=120)
    assert r.returncode == 0 and len(r.stdout.splitlines()) == len(CUT_FRAMES), r.stderr
    assert len(r.stderr.splitlines()) == 1, r.stderr
    assert "%d CAN FD frames whose DLC does not match their data length" % (
        len(CUT_FRAMES)) in r.stderr
