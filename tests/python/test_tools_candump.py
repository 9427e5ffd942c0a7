"""Reading and writing the can-utils text forms, and `vartel decode`.

The sample lines are what candump 2020.11 printed on vcan in the test VM
(-L, default, -ta) for an FD frame of a non-DLC length, FD with BRS, a
classic, a remote, an extended and an error frame."""
import csv
import io
import json

import pytest

from vartel import cli, encode, wire
from vartel.cli import replay
from vartel.io import candump
from vartel.protocol import message_from_fields as mk
from recorddata import UNASSIGNED_CODE

LOG_L = """\
(1797400954.199722) can0 043##40102030405060708090A0B0C0D0E
(1797400954.240035) can0 043##5010203040506070809
(1797400954.240480) can0 123#010203
(1797400954.240737) can0 123#R2
(1797400954.240843) can0 12345678#0001020304050607
(1797400954.240930) can0 7E5##4FF00
"""
LOG_DEFAULT = """\
  can0  043  [14]  01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E
  can0  043  [09]  01 02 03 04 05 06 07 08 09
  can0  123   [3]  01 02 03
  can0  123   [2]  remote request
  can0  12345678   [8]  00 01 02 03 04 05 06 07
  can0       7E5  [02]  FF 00
"""
LOG_TA = "".join(" (%s)  %s\n" % (line.split()[0][1:-1], d.strip())
                 for line, d in zip(LOG_L.splitlines(), LOG_DEFAULT.splitlines()))

EXPECTED = [
    (0x043, bytes(range(1, 15)), True),
    (0x043, bytes(range(1, 10)), True),
    (0x123, b"\x01\x02\x03", False),
    (0x123 | wire.CAN_RTR_FLAG, bytes(2), False),
    (0x12345678 | wire.CAN_EFF_FLAG, bytes(range(8)), False),
    (0x7E5, b"\xff\x00", True),
]


@pytest.mark.parametrize("text,timed", [(LOG_L, True), (LOG_DEFAULT, False), (LOG_TA, True)],
                         ids=["-L", "default", "-ta"])
def test_every_form_reads_the_same_frames(text, timed):
    frames = list(candump.read_log(text.splitlines()))
    assert [(f.can_id, f.data, f.fd) for f in frames] == EXPECTED
    assert all(f.channel == "can0" for f in frames)
    if timed:
        assert frames[0].timestamp_ns == 1797400954199722000
    else:
        assert all(f.timestamp_ns is None for f in frames)


def test_log_lines_are_written_as_candump_writes_them():
    frames = list(candump.read_log(LOG_L.splitlines()))
    out = [candump.format_log_line(f.timestamp_ns, f.channel, f.can_id, f.data, f.fd, f.flags)
           for f in frames]
    assert "\n".join(out) + "\n" == LOG_L
    assert candump.format_frame(0x20000004, bytes(8), False) == "20000004#0000000000000000"
    assert candump.format_log_line(5 * 10**9 + 7000, "vcan1", 0x7E5, b"", False) == \
        "(0000000005.000007) vcan1 7E5#"


def test_other_accepted_syntax():
    cases = [
        ("043##40102", (0x43, b"\x01\x02", True)),              # cansend form, no iface
        ("can1 043##0", (0x43, b"", True)),
        ("(1.5) can0 123#01.02", (0x123, b"\x01\x02", False)),   # dot separators
        ("(1.5) can0 123#R", (0x123 | wire.CAN_RTR_FLAG, b"", False)),
        ("(1.5) can0 123#1122334455667788_9", (0x123, bytes.fromhex("1122334455667788"), False)),
        ("  can0  123   [2]  01 02   '..'", (0x123, b"\x01\x02", False)),  # -a ASCII column
        ("  can0  20000080   [8]  00 00 00 00 00 00 00 00   ERRORFRAME",
         (0x20000080, bytes(8), False)),
    ]
    for line, (can_id, data, fd) in cases:
        f = candump.parse_line(line, 1)
        assert (f.can_id, f.data, f.fd) == (can_id, data, fd), line
    assert candump.parse_line("", 1) is None
    assert candump.parse_line("# comment", 1) is None


# candump -x: the direction, then B (bit rate switch) or '-', then E (error
# state indicator) or '-'; the -L form writes them as the flags nibble
# (FDF, set on every CAN FD frame received, is 4).
@pytest.mark.parametrize("direction, letters, flags, nibble", [
    ("RX", "- -", wire.CANFD_FDF, "4"),
    ("RX", "B -", wire.CANFD_FDF | wire.CANFD_BRS, "5"),
    ("TX", "- E", wire.CANFD_FDF | wire.CANFD_ESI, "6"),
    ("TX", "B E", wire.CANFD_FDF | wire.CANFD_BRS | wire.CANFD_ESI, "7"),
])
def test_candump_x_letters_are_the_fd_flags(direction, letters, flags, nibble):
    data = bytes(range(16))
    line = "  can0  %s %s  043  [16]  %s\n" % (direction, letters,
                                              " ".join("%02X" % b for b in data))
    f = candump.parse_line(line, 1)
    assert (f.can_id, f.data, f.fd) == (0x043, data, True)
    assert f.flags == flags, "candump -x %r read as CAN FD flags %#x, not %#x" % (
        letters, f.flags, flags)
    assert candump.format_frame(f.can_id, f.data, f.fd, f.flags) == "043##" + nibble + \
        data.hex().upper()


BAD_LINES = [
    "(1700000000.1) can0 04##0",             # 2-digit id
    "(1700000000.1) can0 043##",             # no flags nibble
    "(1700000000.1) can0 043##0ABC",         # odd hex
    "(1700000000.1) can0 043#" + "00" * 9,   # 9 bytes classic
    "(1700000000.1) can0 043##0" + "00" * 65,
    "(1700000000.1) can0 043#R9",
    "(1700000000.1 can0 043#00",             # unclosed timestamp
    "(abc) can0 043#00",
    "(1700000000.1)",
    "  can0  043  [14]  01 02",              # fewer bytes than announced
    "  can0  043  [99]  01",
    "  can0  043   [9]  01 02 03 04 05 06 07 08 09",
    "garbage",
    "x" * 5000,
]


@pytest.mark.parametrize("line", BAD_LINES)
def test_bad_lines_raise_with_their_line_number(line):
    with pytest.raises(candump.LogError) as info:
        list(candump.read_log(["", line]))
    assert info.value.lineno == 2
    assert str(info.value).startswith("line 2: ")


def run_cli(argv, stdin=None, monkeypatch=None):
    out = io.StringIO()
    if stdin is not None:
        monkeypatch.setattr("sys.stdin", io.StringIO(stdin))
    rc = cli.main(argv, out=out)
    return rc, out.getvalue()


def our_log():
    msgs = [
        (mk("STATUS", estop_active=1, stepper_status0=1), 15),
        (mk("ACKNOWLEDGE", tag=5, error=-3), 1),
        (mk("SERVO_STATUS", motor_id=1, status=2, position=1.25), 2),
        (mk("CFG_RESPONSE", tag=6, type="STEPPER"), 1),
    ]
    msgs[3][0].cfg_response.stepper.microsteps = 0x1100
    lines = []
    for i, (m, node) in enumerate(msgs):
        can_id, data = encode(m, node)
        lines.append(candump.format_log_line(1700000000000000000 + (i + 1) * 100000, "can0",
                                             can_id, data, True, 4))
    lines.append("(1700000000.000500) can0 %s#0002" % UNASSIGNED_ID)
    return "\n".join(lines) + "\n"


UNASSIGNED_ID = "%03X" % ((UNASSIGNED_CODE << 5) | 1)  # "2A1" while 21 is free
OUR_LOG = our_log()


def test_decode_text_json_csv(tmp_path, monkeypatch, capsys):
    log = tmp_path / "t.log"
    log.write_text(OUR_LOG)
    rc, text = run_cli(["decode", str(log)])
    assert rc == 0
    lines = text.splitlines()
    assert lines[0].split() == ["(1700000000.000100)", "can0", "15", "STATUS", "estop_active=1",
                                "limit_switch0=0", "limit_switch1=0", "limit_switch2=0",
                                "button0=0", "stepper_status0=1", "stepper_status1=0",
                                "stepper_status2=0", "servo_status0=0", "servo_status1=0",
                                "servo_status2=0"]
    assert lines[1].split()[2:] == ["1", "ACKNOWLEDGE", "tag=5", "error=-3"]
    assert lines[2].split()[2:] == ["2", "SERVO_STATUS", "motor_id=1", "status=2",
                                    "position=1.25"]
    assert lines[4].endswith(UNASSIGNED_ID + "#0002  not ours: unassigned command type")

    rc, text = run_cli(["decode", str(log), "--json"])
    objs = [json.loads(line) for line in text.splitlines()]
    assert objs[0]["command"] == "STATUS" and objs[0]["node"] == 15
    assert objs[0]["timestamp_ns"] == 1700000000000100000
    assert objs[3]["command"] == "CFG_RESPONSE" and objs[3]["stepper"]["microsteps"] == 0x1100
    assert objs[4]["not_ours"] == "unassigned command type"

    rc, text = run_cli(["decode", str(log), "--csv", "--types", "CFG_RESPONSE,STATUS"])
    rows = list(csv.DictReader(io.StringIO(text)))
    assert [r["command"] for r in rows] == ["STATUS", "CFG_RESPONSE"]
    assert rows[1]["stepper.microsteps"] == str(0x1100) and rows[0]["stepper.microsteps"] == ""

    rc, text = run_cli(["decode", "-"], stdin=OUR_LOG.splitlines()[0] + "\n",
                       monkeypatch=monkeypatch)
    assert rc == 0 and "STATUS" in text


@pytest.mark.parametrize("argv,content,reason", [
    (["decode", "LOG"], "(1.0) can0 043#00\nnonsense\n", "line 2: "),
    (["decode", "/nonexistent/x.log"], None, "cannot read /nonexistent/x.log"),
    (["flash", "--node", "1", "IMG"], b"short raw image", "give --version"),
    (["flash", "--node", "1", "IMG", "--version", "1.2"], b"x", "not X.Y.Z"),
])
def test_bad_input_exits_1_with_one_line(tmp_path, capsys, argv, content, reason):
    path = tmp_path / "f"
    if isinstance(content, bytes):
        path.write_bytes(content)
    elif content is not None:
        path.write_text(content)
    argv = [str(path) if a in ("LOG", "IMG") else a for a in argv]
    rc = cli.main(argv, out=io.StringIO())
    err = capsys.readouterr().err
    assert rc == 1
    assert len(err.strip().splitlines()) == 1 and reason in err


def test_replay_schedule_keeps_log_timing():
    frames = list(candump.read_log([
        "(10.000000) can0 043##0" + "00" * 14,
        "(10.500000) can0 043##0" + "00" * 14,
        "043##0" + "00" * 14,
        "(12.000000) can0 043##0" + "00" * 14]))
    plan = replay.replay_schedule(frames, speed=2.0)
    assert [round(at, 6) for at, _ in plan] == [0.0, 0.25, 0.25, 1.0]
