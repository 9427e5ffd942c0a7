"""`vartel decode` of a candump log reads and formats the common line in the
native module, in the text, JSON and CSV forms: its output, complaints and
exit code must be those of the
Python reader and formatter, which stay the reference (they still serve a
pipe, which must see every line at once)."""
import io
import random
import struct

import pytest

from vartel import _native, cli, protocol
from vartel.io import candump, log_reader

PADDED = (0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64)  # CAN FD lengths
STATUS = "(1700000000.000001) can0 021##4" + "00" * 9  # a good line, node 1

# Common lines in python-can's form or in lower case: the native reader
# decodes them itself.
NATIVE_FORMS = [
    "(1700000000.000004) can0 021##4" + "ab" * 9,                 # lower-case hex
    "(1700000000.000015) can0 021##4" + "00" * 9 + " R",          # python-can's marker
    "(1700000000.000020) can0 0a1##c" + "0f" * 9,                 # lower case throughout
    "(1700000000.000021) can0 021##4" + "00" * 9 + "\tT \r",      # the other marker, blanks
]

# Lines that the native reader must decode, hand back or refuse exactly as
# the Python reader does.
HOSTILE = NATIVE_FORMS + [
    "",
    "   ",
    "# a comment",
    "; another",
    "(1700000000.000002) can0 021##4" + "0G" + "00" * 8,          # bad hex
    "(1700000000.000003) can0 021##4" + "00" * 8 + "0",           # odd digit count
    "(1700000000.000005) can0 021##4" + "00" * 65,                # 65 bytes
    "(1700000000.000006) can0 021##4",                            # no data: too short
    "(1700000000.000007) can0 021##0" + "00" * 30,                # too long
    "(1700000000.000008) can0 2A1##4" + "00" * 9,                 # unassigned type
    "(1700000000.000009) can0 021#" + "00" * 8,                   # classic
    "(1700000000.000010) can0 021#R",                             # remote
    "(1700000000.000011) can0 20000004#0000000000000000",         # error frame
    "(1700000000.000012) can0 12345678##1" + "00" * 9,            # extended
    "(9223372036.854775) can0 021##4" + "00" * 9,                 # the last ns that fits
    "(9223372036.854776) can0 021##4" + "00" * 9,                 # one past
    "(999999999999.000000) can0 021##4" + "00" * 9,               # far past
    "(1700000000.5) can0 021##4" + "00" * 9,                      # short micros
    "(0000000001.000000) vcan\u00e9 021##4" + "00" * 9,           # non-ASCII channel
    "\t (1700000000.000013) can0 021##F" + "00" * 9 + " \t\r",    # blanks around
    "(1700000000.000014)  can0 021##4" + "00" * 9,                # two spaces
    "  can0  021  [09]  00 00 00 00 00 00 00 00 00",              # candump's default form
    "(1700000000.000016) can0 " + "021##4" + "00" * 9 + "x" * 5000,  # too long, unreadable
    "(1700000000.000017) can0 7FF##1" + "00" * 2,                 # HEARTBEAT
    '(1700000000.000018) c"a\\n 021##4' + "00" * 9,               # JSON escapes
    "(1700000000.000019) c,a 021##4" + "00" * 9,                  # CSV quoting
    "(1700000000.000022) can0 021##4" + "00" * 9 + " R T",        # two markers
    "(1700000000.000023) can0 021##4" + "00" * 9 + " RX",         # not a marker
    "(1700000000.000024) can0 021##4" + "00" * 9 + "R",           # no blank before it
    "(1700000000.000025) can0 021##4" + "0a" * 9 + " " * 4100,    # general form, too long
    "(1700000000.000026) can0 021##4" + "00" * 9 + " R" + " " * 4100,
    "(1700000000.000027) can0 021##4" + "00" * 9 + " " * 4100,    # upper case, too long
]


def every_type_log(seed=7, per_type=6):
    """Frames of every command type to random nodes with random payloads
    (floats that are NaN, infinite, subnormal or huge included), padded
    lengths too, then the hostile lines."""
    rnd = random.Random(seed)
    lines = []
    t = 1700000000 * 10**9
    for cmd in protocol.COMMANDS:
        sent = cmd.length + 1 if cmd.length < 64 else 64
        for k in range(per_type):
            data = bytes(rnd.getrandbits(8) for _ in range(sent))
            if k == 0:
                data = bytes(sent)
            elif k == 1:  # selectors that name a variant, and one that names none
                data = bytes([rnd.choice([0, 1, 2, 5, 255])]) + data[1:]
            elif k == 2:
                data += bytes(next(n for n in PADDED if n >= sent) - sent)  # padded
            can_id = (cmd.code << 5) | rnd.randrange(32)
            t += rnd.randrange(1, 10**9)
            lines.append(candump.format_log_line(t, "can%d" % (k % 2), can_id, data, True,
                                                 rnd.randrange(16)))
    for bits in (0x7FC00000, 0xFFC00001, 0x7F800000, 0xFF800000, 0x00000001, 0x807FFFFF,
                 0x7F7FFFFF, 0x3DCCCCCD, 0x80000000):
        payload = struct.pack("<I", bits) * 16
        lines.append(candump.format_log_line(t, "can0", 17 << 5, payload, True, 0))
    return "\n".join(lines + HOSTILE) + "\n"


def decode(monkeypatch, capsys, path, argv, native):
    """(rc, stdout, stderr) of `vartel decode`; without `native`, through the
    Python reader, as for a pipe."""
    if not native:
        monkeypatch.setattr(log_reader, "is_regular", lambda fh: False)
    out = io.StringIO()
    rc = cli.main(["decode", str(path)] + argv, out=out)
    err = capsys.readouterr().err
    monkeypatch.undo()
    return rc, out.getvalue(), err


@pytest.mark.parametrize("argv", [[], ["--types", "STATUS,AUDIO_MAGNITUDE_DATA_CONT,CFG_WRITE"],
                                  ["--nodes", "1,3-5,31"], ["--types", "7", "--nodes", "2"]])
@pytest.mark.parametrize("chunk", [None, 97])  # 97 characters: lines cut between reads
@pytest.mark.parametrize("form", [[], ["--json"], ["--csv"]])
def test_native_decode_matches_the_python_path(tmp_path, monkeypatch, capsys, argv, chunk, form):
    argv = form + argv
    log = tmp_path / "every.log"
    log.write_text(every_type_log() + STATUS)  # the last line cut off
    want = decode(monkeypatch, capsys, log, argv, native=False)
    if chunk:
        monkeypatch.setattr(log_reader.LogReader, "CHUNK_CHARS", chunk)
    got = decode(monkeypatch, capsys, log, argv, native=True)
    assert got == want
    if argv == form:
        assert want[0] == 1 and "incomplete last line" in want[2]
        assert want[1].count("\n") > len(protocol.COMMANDS) * 6


def test_the_native_reader_takes_python_cans_lines_and_either_case():
    """python-can's R/T marker and lower-case hex are the common line too:
    read natively (the comparison above shows they read the same), not
    handed back to the slow path."""
    for line in NATIVE_FORMS:
        text, others, lines = _native.decode_log_text((line + "\n").encode(), 2**64 - 1,
                                                      2**32 - 1)
        assert lines == 1 and others == [] and text.startswith("(1700000000."), line[:60]


def test_native_decode_reports_bad_lines_by_their_numbers(tmp_path, monkeypatch, capsys):
    """More than ten bad lines: the first ten by number, then the count."""
    log = tmp_path / "bad.log"
    lines = [STATUS if i % 3 else "garbage %d" % i for i in range(60)]
    log.write_text("\n".join(lines) + "\n")
    monkeypatch.setattr(log_reader.LogReader, "CHUNK_CHARS", 50)
    rc, out, err = decode(monkeypatch, capsys, log, [], native=True)
    assert rc == 1 and out.count("\n") == 40
    assert err.splitlines()[0].endswith("line 1: neither a candump log line nor candump text")
    assert "line 28:" in err and "line 31:" not in err
    assert err.splitlines()[-1].endswith("20 unreadable lines skipped in all")


def test_native_decode_has_no_output_for_an_empty_or_blank_log(tmp_path, monkeypatch, capsys):
    for text in ("", "\n\n", "  "):
        log = tmp_path / "empty.log"
        log.write_text(text)
        assert decode(monkeypatch, capsys, log, [], native=True) == (0, "", "")


def single(bits):
    return struct.unpack("<f", struct.pack("<I", bits))[0]


def test_single_text_is_the_python_formatter(capsys):
    """Random singles and the edges of every binade: the text written for a
    float field's value is what vartel.protocol writes."""
    rnd = random.Random(3)
    values = [single(rnd.getrandbits(32)) for _ in range(50000)]
    for exp in range(256):
        for mant in (0, 1, 2, 0x400000, 0x7FFFFE, 0x7FFFFF):
            values += [single(exp << 23 | mant), single(1 << 31 | exp << 23 | mant)]
    for v in values:
        held = float(protocol._f32(v))  # what the field reader holds
        assert _native.single_text(held) == protocol._text(held), v


def test_double_repr_is_pythons():
    """The JSON form's floats: repr() of the double a float field holds,
    across the switch points of its layout (1e-4, 1e16) and at random."""
    rnd = random.Random(4)
    values = [0.0, -0.0, 1.0, 100.0, 1e15, 1e16, 1.5e16, 1e17, 1e-4, 9.99e-5, 1e-5, 123.456,
              5e-324, 1.7976931348623157e308, 0.1, -2.5e-7]
    values += [float(protocol._f32(single(rnd.getrandbits(32)))) for _ in range(20000)]
    values += [struct.unpack("<d", struct.pack("<Q", rnd.getrandbits(64)))[0] for _ in range(20000)]
    for v in values:
        if v == v and abs(v) != float("inf"):
            assert _native.double_repr(v) == repr(v)
