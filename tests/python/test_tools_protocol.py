"""The protocol table from Python, and decode/encode/to_dict/describe.

The table is checked against the payload classes of vavazuve (same field
names, and a field set through the class is read back by the table at the
same value), so the description cannot drift from the records."""
import os
import struct
import subprocess
import sys

import pytest

import vavazuve as vz
import vartel
from vartel import protocol
from recorddata import UNASSIGNED_CODE

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

CLASS_OF_MEMBER = {
    "status": vz.Status, "stepper_home": vz.StepperHome, "cfg_write": vz.VartelCfgMsg,
    "stepper_status": vz.StepperStatus, "servo_status": vz.ServoStatus,
    "pressure_read": vz.PressureRead, "temp_hum_read": vz.TempHumRead,
    "gpio_read": vz.GPIORead, "gpio_write": vz.GPIOWrite, "tone": vz.Tone,
    "analog_out": vz.AnalogOut, "load_cell_read": vz.LoadCellRead,
    "load_cell_tare": vz.LoadCellTare, "rgb_led": vz.RGBLED, "doors": vz.Doors,
    "audio_data_cmd": vz.AudioDataCmd, "audio_data": vz.AudioData,
    "bootloader_command": vz.VartelBootloaderCmd, "bootloader_response": vz.BootloaderResponse,
    "delay": vz.DelayCommand, "ack": vz.Acknowledge,
}


def properties(cls):
    return {n for n, v in vars(cls).items() if isinstance(v, property)}


def test_table_matches_enum_and_lengths():
    assert [c.name for c in protocol.COMMANDS] == list(vz.VartelCmdType.__members__)
    for c in protocol.COMMANDS:
        assert int(vz.VartelCmdType.__members__[c.name]) == c.code
        assert c.length == c.record["size"]
    # Every union member named by the table is a VartelMsg property.
    members = {c.member for c in protocol.COMMANDS if c.member}
    assert members <= set(dir(vz.VartelMsg))


@pytest.mark.parametrize("member,cls", sorted(CLASS_OF_MEMBER.items()), ids=lambda x: str(x))
def test_table_fields_are_the_class_properties(member, cls):
    cmd = next(c for c in protocol.COMMANDS if c.member == member)
    names = {f["name"] for f in cmd.record["fields"]}
    props = properties(cls)
    assert names == props


# Field written through the vavazuve class -> value the table reads back.
SET_CASES = [
    ("STATUS", "status", "button0", 1, 1),
    ("STATUS", "status", "servo_status2", 200, 200),
    ("STEPPER_HOME", "stepper_home", "motor_id", 100, 100),
    ("GPIO_WRITE", "gpio_write", "state", 1, True),
    ("GPIO_WRITE", "gpio_write", "gpio_idx", 258, 258),
    ("ACKNOWLEDGE", "ack", "error", -7, -7),
    ("LOAD_CELL_READ", "load_cell_read", "load_mv", 0.1, 0.1),
    ("DOOR_SENSOR", "doors", "ext_button", 1, 1),
    ("TEMP_HUM_READ", "temp_hum_read", "humidity", 65535, 65535),
    ("STEPPER_STATUS", "stepper_status", "send_position", -2.5, -2.5),
]


@pytest.mark.parametrize("type_name,member,field,value,expected", SET_CASES)
def test_table_reads_what_the_class_wrote(type_name, member, field, value, expected):
    msg = vz.VartelMsg()
    msg.type = vz.VartelCmdType.__members__[type_name]
    setattr(getattr(msg, member), field, value)
    assert protocol.fields(msg)[field] == expected


def test_nested_variants_follow_the_type_byte():
    msg = vz.VartelMsg()
    msg.type = vz.CFG_RESPONSE
    msg.cfg_response.type = vz.VartelCfgMsg.SERVO
    msg.cfg_response.servo.motor_id = 2
    msg.cfg_response.servo.max_position = 180.0
    f = protocol.fields(msg)
    assert f["type"] == "SERVO" and "stepper" not in f
    assert f["servo"]["motor_id"] == 2 and f["servo"]["max_position"] == 180.0
    msg.cfg_response.type = vz.VartelCfgMsg.STEPPER
    assert "stepper" in protocol.fields(msg)

    boot = vz.VartelMsg()
    boot.type = vz.BOOTLOADER_RESPONSE
    boot.bootloader_response.type = vz.VartelBootloaderCmd.NACK
    boot.bootloader_response.status = b"\x1a\x05\x00\x08\x01"
    f = protocol.fields(boot)
    assert f["type"] == "NACK" and f["status"] == {"bytes": b"\x1a\x05\x00\x08\x01"}


def test_decode_encode_round_trip_for_every_type():
    for c in protocol.COMMANDS:
        msg = vz.VartelMsg()
        msg.type = vz.VartelCmdType(c.code)
        memoryview(msg)[18:18 + 64] = bytes((i * 7 + c.code) & 0xFF for i in range(64))
        msg.uuid = 0x5A if c.length < 64 else msg.uuid
        can_id, data = vartel.encode(msg, 9)
        assert can_id == (c.code << 5) | 9
        assert len(data) == (c.length + 1 if c.length < 64 else 64)
        got = vartel.decode(can_id, data, timestamp=1700000000123456789)
        assert int(got.type) == c.code and got.dst_id == 9
        assert got.timestamp_ns == 1700000000123456789
        assert bytes(got)[18:18 + c.length] == bytes(msg)[18:18 + c.length]
        assert got.uuid == msg.uuid


NOT_OURS = [
    (0x80000000 | 0x43, bytes(14), "extended"),
    (0x40000000 | 0x43, b"", "remote"),
    (0x20000004, bytes(8), "error frame"),
    ((UNASSIGNED_CODE << 5) | 1, b"\x00", "unassigned"),
    ((2 << 5) | 3, bytes(13), "fewer"),          # move without its tag
    ((2 << 5) | 3, bytes(20), "more"),
    ((26 << 5) | 3, bytes(63), "fewer"),
    (0x1FFFFFFFF, b"", "out of range"),
]


@pytest.mark.parametrize("can_id,data,words", NOT_OURS)
def test_frames_that_are_not_ours_raise(can_id, data, words):
    with pytest.raises(vartel.NotOurs) as info:
        vartel.decode(can_id, data)
    assert words in str(info.value)
    assert isinstance(info.value, ValueError)


def test_padded_and_classic_lengths_decode():
    # A controller may pad 14 bytes to 16; a heartbeat fits a classic frame.
    msg = vartel.decode((22 << 5) | 4, struct.pack("<BBBBff", 1, 1, 0, 0, 2.5, 3.0) + b"\x09"
                        + b"\0\0\0")
    assert protocol.fields(msg)["position"] == 2.5
    assert vartel.decode((63 << 5) | 31, b"\xff\x00").dst_id == 31


# The data lengths a CAN FD frame can have: a controller that pads a frame
# rounds its length up to the next of these.
CAN_FD_LENGTHS = list(range(9)) + [12, 16, 20, 24, 32, 48, 64]


def test_each_type_decodes_exactly_its_sent_length_up_to_its_padding():
    """For every command type, every data length from 0 to 64: a frame is
    ours from the length a sender writes (payload and tag) up to that length
    rounded up to a CAN FD length, and refused below and above. The sent
    lengths of the table reach the steps 12, 16, 32 and 64 (a step no type
    reaches changes nothing a frame can show)."""
    steps_reached = set()
    wrong = []
    for c in protocol.COMMANDS:
        can_id = (c.code << 5) | 1
        msg = vz.VartelMsg()
        msg.type = vz.VartelCmdType(c.code)
        sent = len(vartel.encode(msg, 1)[1])
        padded = min(n for n in CAN_FD_LENGTHS if n >= sent)
        steps_reached.add(padded)
        for n in range(65):
            try:
                vartel.decode(can_id, bytes(n))
                verdict = "ours"
            except vartel.NotOurs as e:
                verdict = e.reason
            expected = "ours" if sent <= n <= padded else ("fewer" if n < sent else "more")
            if (verdict == "ours") != (expected == "ours") or expected not in verdict:
                wrong.append((c.name, sent, n, verdict))
    assert wrong == []
    assert steps_reached >= {12, 16, 32, 64}, sorted(steps_reached)


def test_to_dict_and_describe():
    msg = protocol.message_from_fields("STEPPER_MOVE", node=3, tag=7, motor_id=2, save=True,
                                       abs_or_rel="RELATIVE", position=1.0, max_velocity=0.1)
    can_id, data = vartel.encode(msg, 3)
    assert data[:5] == bytes.fromhex("860000803f")  # the record's documented first bytes
    d = vartel.to_dict(vartel.decode(can_id, data, 5))
    assert list(d)[:4] == ["timestamp_ns", "node", "command", "tag"]
    assert d == {"timestamp_ns": 5, "node": 3, "command": "STEPPER_MOVE", "tag": 7,
                 "motor_id": 2, "save": True, "abs_or_rel": "RELATIVE", "position": 1.0,
                 "max_velocity": 0.1, "max_acceleration": 0.0}
    line = vartel.describe(vartel.decode(can_id, data))
    assert line.split() == ["3", "STEPPER_MOVE", "tag=7", "motor_id=2", "save=True",
                            "abs_or_rel=RELATIVE", "position=1", "max_velocity=0.1",
                            "max_acceleration=0"]


def test_parse_types():
    assert protocol.parse_types("STATUS,acknowledge,2") == {1, 48, 2}
    with pytest.raises(ValueError, match="unknown command type 'BOGUS'"):
        protocol.parse_types("STATUS,BOGUS")


def test_every_command_types_payload_property_gives_a_python_record():
    """The table names a union member for every type with a record; the message must
    expose it as a property whose value is a registered Python class (a
    record added to the table but not bound fails here)."""
    msg = vz.VartelMsg()
    for command in vartel._native.commands():
        if command["member"] is None:  # attach/detach: one byte, no record of its own
            continue
        value = getattr(msg, command["member"])
        assert type(value).__module__ == "vavazuve", command["name"]
        assert len(bytes(value)) == command["record"]["size"], command["name"]
        assert type(value).__qualname__ == command["record"]["python_name"], command["name"]


def test_committed_stubs_are_generated_from_the_table():
    gen = os.path.join(ROOT, "tools", "gen_stubs.py")
    done = subprocess.run([sys.executable, gen, "--check"], stderr=subprocess.PIPE,
                          universal_newlines=True)
    assert done.returncode == 0, done.stderr
