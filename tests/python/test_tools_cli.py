"""The offline commands as a user meets them: decode streams and reads
what it can of a damaged log, usage errors exit 2, a closed pipe ends
quietly, and `image` writes what `flash` reads. No bus needed."""
import io
import select
import subprocess
import sys

import pytest

from conftest import UNDER_SANITIZER
from vartel import cli, firmware
from vartel.cli import replay
from vartel.io import candump

PY = [sys.executable, "-m", "vartel"]
LINE = "(1700000000.%06d) can0 021##4" + "00" * 9  # STATUS of node 1


def log_text(count):
    return "".join(LINE % i + "\n" for i in range(count))


def run(argv):
    out = io.StringIO()
    rc = cli.main(argv, out=out)
    return rc, out.getvalue()


def vartel(*args, **kw):
    return subprocess.run(PY + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          universal_newlines=True, timeout=120, **kw)


@pytest.mark.parametrize("tail, rc, complaint", [
    (LINE[:25] % 999, 1, "line 1000: incomplete last line (no newline) skipped"),
    (LINE % 999, 1, "line 1000: incomplete last line"),  # reads, but may be cut short
    ("garbage\n", 1, "line 1000: "),
    ("(99999999999.000000) can0 021##4" + "00" * 9 + "\n", 1, "timestamp out of range"),
])
def test_decode_reads_every_good_line_of_a_damaged_log(tmp_path, capsys, tail, rc, complaint):
    """The last line cut off (a full disk), unreadable, or beyond int64 ns:
    the 999 good lines still come out, the bad one is named on stderr."""
    log = tmp_path / "cut.log"
    log.write_text(log_text(999) + tail)
    got, text = run(["decode", str(log)])
    err = capsys.readouterr().err
    assert got == rc
    assert len(text.splitlines()) == 999
    assert complaint in err and "Traceback" not in err
    assert len(err.strip().splitlines()) == 1


def test_replay_reads_a_cut_log_the_same_way(tmp_path, capsys, monkeypatch):
    """replay sends the good frames of a log whose last line is cut off."""
    sent = []

    class FakeHost:
        def __init__(self, channel, **kw):
            pass

        def __enter__(self):
            return self

        def __exit__(self, *exc):
            pass

        def send_raw(self, can_id, data, fd, brs, esi=False):
            sent.append(can_id)

        def close(self):
            pass

    monkeypatch.setattr(replay, "open_host", FakeHost)
    log = tmp_path / "cut.log"
    log.write_text("021##4" + "00" * 9 + "\n021##4" + "00" * 3)
    assert run(["replay", str(log)])[0] == 1  # the file is damaged: said, and the rest sent
    assert sent == [0x21]
    assert "replay: 1 frames sent" in capsys.readouterr().err


@pytest.mark.parametrize("line, reason", [
    ("(2023-13-01 10:00:00.000000) can0 021##4" + "00" * 9, "month must be in 1..12"),
    ("(2023-02-30 10:00:00.000000) can0 021##4" + "00" * 9, "day is out of range"),
    ("(18446744073.709551) can0 021##4" + "00" * 9, "timestamp out of range"),
])
def test_impossible_timestamps_are_refused(line, reason):
    with pytest.raises(candump.LogError, match=reason):
        candump.parse_line(line, 1)


def test_line_numbers_count_newlines_only(tmp_path, capsys):
    """A form feed or other Unicode line break inside a line does not shift
    the numbers that errors give."""
    log = tmp_path / "ff.log"
    log.write_text("# note\x0cwith a form feed\x1c and more\n" + LINE % 1 + "\nbad\n")
    rc, text = run(["decode", str(log)])
    assert rc == 1 and len(text.splitlines()) == 1
    assert "line 3: " in capsys.readouterr().err


def test_decode_of_stdin_prints_each_line_as_it_comes():
    """`candump -L can0 | vartel decode -`: the first line is decoded while
    the writer is still open."""
    proc = subprocess.Popen(PY + ["decode", "-"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            universal_newlines=True)
    try:
        proc.stdin.write(LINE % 1 + "\n")
        proc.stdin.flush()
        # Not streaming, nothing would come before EOF: wait with a deadline.
        ready, _, _ = select.select([proc.stdout], [], [], 60)
        assert ready, "no output while the input is still open"
        assert "STATUS" in proc.stdout.readline()
    finally:
        proc.stdin.close()
        proc.wait(timeout=60)
    assert proc.returncode == 0


def test_closed_pipe_ends_quietly(tmp_path):
    log = tmp_path / "big.log"
    log.write_text(log_text(50000))
    proc = subprocess.Popen(PY + ["decode", str(log)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    for _ in range(2):
        proc.stdout.readline()
    proc.stdout.close()  # like `| head -2`
    err = proc.stderr.read().decode()
    proc.wait(timeout=60)
    assert proc.returncode == 0, err
    assert err == ""


PEAK_RSS = """
import os, resource, sys
from vartel.cli import main
with open(os.devnull, "w") as sink:
    rc = main(sys.argv[1:], out=sink)
print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss, rc)
"""


@pytest.mark.skipif(UNDER_SANITIZER, reason="the sanitizer holds freed memory in quarantine")
def test_decode_memory_stays_flat(tmp_path):
    """20 k lines, then 200 k: the peak RSS grows far less than holding the
    lines would take (a frame list costs ~1 KB a line: 180 MB more; the
    lines alone ~25 MB). The difference of two runs leaves out what the
    interpreter and the modules take, which differs between releases."""
    peaks = []
    for thousands in (20, 200):
        log = tmp_path / ("long%d.log" % thousands)
        with open(log, "w") as fh:
            for _ in range(thousands):
                fh.write(log_text(1000))
        r = subprocess.run([sys.executable, "-c", PEAK_RSS, "decode", str(log), "--json"],
                           stdout=subprocess.PIPE, universal_newlines=True, timeout=600)
        peak_kib, rc = (int(x) for x in r.stdout.split())
        assert rc == 0
        peaks.append(peak_kib)
    assert peaks[1] - peaks[0] < 8 * 1024, peaks


@pytest.mark.parametrize("argv, message", [
    (["decode", "x.log", "--types", "NOPE"], "unknown command type 'NOPE'"),
    (["decode", "x.log", "--nodes", "40"], "bad node '40'"),
    (["scan", "--timeout", "-1"], "must be above 0: '-1'"),
    (["flash", "--node", "1", "x.vtfw", "--timeout", "-1"], "must be above 0: '-1'"),
    (["flash", "--node", "31", "x.vtfw"], "31 addresses every node"),
    (["replay", "x.log", "--speed", "0"], "must be above 0: '0'"),
    (["record", "-o", "x.log", "--seconds", "-2"], "must be above 0: '-2'"),
    (["image", "x.bin", "-o", "x.vtfw"], "--version"),
    (["plot", "x.log", "--nodes", "40", "-o", "x.png"], "bad node '40'"),
    (["monitor", "--replay", "x.log", "--speed", "0"], "must be above 0: '0'"),
], ids=lambda a: " ".join(a[:3]) if isinstance(a, list) else "")
def test_usage_errors_exit_2(argv, message, capsys):
    with pytest.raises(SystemExit) as info:
        cli.main(argv, out=io.StringIO())
    assert info.value.code == 2
    err = capsys.readouterr().err
    assert "usage:" in err and message in err


def test_csv_header_comes_first_from_the_table(tmp_path):
    """The CSV is streamed: its columns are those of the types asked for."""
    log = tmp_path / "t.log"
    log.write_text(log_text(3))
    rc, text = run(["decode", str(log), "--csv", "--types", "STATUS"])
    header, first = text.splitlines()[:2]
    assert header.split(",")[:6] == ["timestamp_ns", "channel", "node", "command", "tag",
                                     "estop_active"]
    assert header.endswith(",frame,not_ours") and "motor_id" not in header
    assert first.startswith("1700000000000000000,can0,1,STATUS,,0,")


def test_image_writes_what_flash_reads(tmp_path):
    raw = tmp_path / "fw.bin"
    raw.write_bytes(bytes(range(256)) * 3)
    out = tmp_path / "fw.vtfw"
    rc, text = run(["image", str(raw), "--version", "2.5.7", "-o", str(out)])
    assert rc == 0 and "15 blocks" in text
    blocks, version = firmware.read_image_path(str(out))
    assert version == (2, 5, 7) and blocks == firmware.image_blocks((2, 5, 7), raw.read_bytes())


@pytest.mark.parametrize("content, reason", [
    (b"", "empty file"),
    (b"".join(firmware.image_blocks((1, 0, 0), bytes(500)))[:-64], "incomplete image file"),
], ids=["empty", "cut"])
def test_flash_refuses_a_bad_image_before_opening_the_bus(tmp_path, capsys, content, reason):
    img = tmp_path / "fw.vtfw"
    img.write_bytes(content)
    rc, _ = run(["flash", "--node", "1", str(img), "--channel", "nosuch0"])
    err = capsys.readouterr().err
    assert rc == 1 and reason in err and str(img) in err


def test_help_shows_examples_and_defaults():
    r = vartel("record", "--help")
    assert r.returncode == 0
    assert "examples:" in r.stdout and "--allow-drops" in r.stdout
    assert "(default: can0)" in r.stdout
    assert vartel("flash", "--help").stdout.count("default: ") >= 4


@pytest.mark.parametrize("command", ["dump", "record", "decode", "replay", "convert", "scan",
                                     "flash", "image", "monitor", "plot", "wireshark"])
def test_every_sub_command_has_a_description_and_examples(command):
    r = vartel(command, "--help")
    assert r.returncode == 0
    usage, _, rest = r.stdout.partition("\n\n")
    assert usage.startswith("usage: vartel " + command)
    assert not rest.startswith(("positional arguments", "options")), "no description"
    assert "examples:\n  vartel " + command in r.stdout
