"""VartelMsg payload properties: each reads the payload union (message bytes
18-81) as a view of its record and copies a record in on assignment.

No property looks at the message type, so every one is tested on messages
of every kind; the bytes outside the record, header and uuid included, must
survive an assignment untouched.
"""
import gc
import struct
import weakref

import pytest

import vavazuve as vz
from recorddata import MSG_SIZE, PAYLOAD_OFFSET, PAYLOADS, UNASSIGNED_CODE, UUID_OFFSET

IDS = [p for p, _, _ in PAYLOADS]

# Native record type each property's signature names (the payload classes
# are registered after VartelMsg).
NATIVE_TYPES = {
    "estop": "vartel_cmd_estop_t",
    "status": "vartel_cmd_status_t",
    "stepper_move": "vartel_cmd_stepper_move_t",
    "cfg_write": "vartel_cmd_cfg_t",
    "audio_data": "vartel_cmd_audio_data_t",
    "bootloader_data": "vartel_cmd_bootloader_data_t",
    "ack": "vartel_rsp_ack_t",
}


def pattern(size, start=0x31):
    """Distinct nonzero filler bytes, so a stray write shows."""
    return bytes((start + 7 * i) % 255 + 1 for i in range(size))


def message(data=None):
    msg = vz.VartelMsg()
    if data is not None:
        memoryview(msg)[:] = data
    return msg


def record(cls, data):
    rec = cls()
    memoryview(rec)[:] = data
    return rec


# --------------------------------------------------------------------------
# Reading: a view of union bytes 0..size-1


def test_every_union_member_has_a_property():
    for prop, cls, _ in PAYLOADS:
        assert isinstance(getattr(vz.VartelMsg(), prop), cls)


@pytest.mark.parametrize("prop,cls,size", PAYLOADS, ids=IDS)
def test_payload_reads_as_the_same_view_of_the_union(prop, cls, size):
    msg = message(pattern(MSG_SIZE))
    view = getattr(msg, prop)
    assert type(view) is cls
    assert getattr(msg, prop) is view
    assert memoryview(view).nbytes == size
    assert bytes(view) == pattern(MSG_SIZE)[PAYLOAD_OFFSET : PAYLOAD_OFFSET + size]
    # message -> view
    memoryview(msg)[PAYLOAD_OFFSET : PAYLOAD_OFFSET + size] = bytes(range(size))
    assert bytes(view) == bytes(range(size))
    # view -> message
    memoryview(view)[:] = b"\xee" * size
    assert bytes(msg) == (
        pattern(MSG_SIZE)[:PAYLOAD_OFFSET] + b"\xee" * size + pattern(MSG_SIZE)[PAYLOAD_OFFSET + size :]
    )


def test_properties_of_one_record_type_share_one_view():
    msg = vz.VartelMsg()
    assert msg.cfg_read is msg.cfg_write is msg.cfg_response
    assert msg.stepper_move is msg.servo_move
    # different record types over the same bytes are different objects
    assert msg.status is not msg.stepper_home


def test_views_of_different_records_see_the_same_bytes():
    msg = vz.VartelMsg()
    assert msg.status.estop_active == 0
    status = msg.status
    status.estop_active = 1
    assert bytes(msg)[PAYLOAD_OFFSET] == 0x01
    assert msg.stepper_home.motor_id == 1
    assert msg.estop.active is True
    assert msg.doors.door1 == 1
    msg.tone.frequency_hz = 0x0201
    assert (msg.status.stepper_status0, msg.gpio_write.gpio_idx) == (0x02, 0x0201)
    assert msg.servo_status.status == 0x01


# (field path from the message, value, message byte offset, bytes stored)
FIELD_WRITES = [
    ("cfg_write.stepper.microsteps", 16, 20, b"\x10\x00"),
    ("cfg_read.servo.min_position", 1.0, 22, b"\x00\x00\x80\x3f"),
    ("cfg_response.type", vz.VartelCfgMsg.SERVO, 18, b"\x01"),
    ("bootloader_response.version.slot1_version_patch", 7, 24, b"\x07"),
    ("bootloader_response.status", b"abcde", 19, b"abcde"),
    ("bootloader_command.type", vz.VartelBootloaderCmd.REBOOT, 18, b"\x03"),
    ("servo_move.position", -1.0, 19, b"\x00\x00\x80\xbf"),
    ("audio_data.magnitudes", [0.0] * 15 + [1.0], 18, bytes(60) + b"\x00\x00\x80\x3f"),
    ("ack.error", -2, 18, b"\xfe\xff\xff\xff"),
]


@pytest.mark.parametrize("path,value,offset,stored", FIELD_WRITES, ids=[r[0] for r in FIELD_WRITES])
def test_field_set_through_a_payload_view_changes_the_message(path, value, offset, stored):
    background = pattern(MSG_SIZE)
    msg = message(background)
    head, _, last = path.rpartition(".")
    target = msg
    for part in head.split("."):
        target = getattr(target, part)
    setattr(target, last, value)
    assert bytes(msg) == background[:offset] + stored + background[offset + len(stored) :]


@pytest.mark.parametrize("prop,cls,size", PAYLOADS, ids=IDS)
def test_payload_view_keeps_the_message_alive(prop, cls, size):
    msg = vz.VartelMsg()
    ref = weakref.ref(msg)
    view = getattr(msg, prop)
    del msg
    gc.collect()
    assert ref() is not None
    memoryview(view)[size - 1] = 0x5A
    assert bytes(ref())[PAYLOAD_OFFSET + size - 1] == 0x5A
    del view
    gc.collect()
    assert ref() is None


def test_buffer_of_a_payload_view_keeps_the_message_alive():
    msg = vz.VartelMsg()
    ref = weakref.ref(msg)
    buf = memoryview(msg.cfg_write)
    del msg
    gc.collect()
    assert ref() is not None
    buf[0] = 1
    assert ref().cfg_write.type == vz.VartelCfgMsg.SERVO
    buf.release()
    del buf
    gc.collect()
    assert ref() is None


def test_view_of_a_temporary_message_stays_usable():
    view = vz.VartelMsg().status
    gc.collect()
    view.servo_status2 = 9
    assert bytes(view) == b"\x00" * 7 + b"\x09"


# --------------------------------------------------------------------------
# Messages of any type answer every property with their bytes


@pytest.mark.parametrize(
    "msg_type", [vz.TONE, vz.STATUS, vz.BOOTLOADER_DATA, vz.VartelCmdType(UNASSIGNED_CODE)], ids=lambda t: str(t.value)
)
def test_any_message_answers_every_property(msg_type):
    payload = pattern(64, start=0x80)
    msg = vz.VartelMsg()
    msg.type = msg_type
    memoryview(msg)[PAYLOAD_OFFSET:] = payload
    for prop, cls, size in PAYLOADS:
        view = getattr(msg, prop)
        assert type(view) is cls and bytes(view) == payload[:size], prop
    assert msg.type == msg_type


def test_tone_message_reads_as_status():
    msg = vz.VartelMsg()
    msg.type = vz.TONE
    tone = vz.Tone()
    tone.instance = 0x13  # bits 0, 1 and 4
    tone.frequency_hz = 0x0201
    msg.tone = tone
    status = msg.status
    assert (status.estop_active, status.limit_switch0, status.limit_switch1) == (1, 1, 0)
    assert (status.limit_switch2, status.button0) == (0, 1)
    assert (status.stepper_status0, status.stepper_status1) == (0x02, 0x00)
    assert msg.type == vz.TONE


# --------------------------------------------------------------------------
# Assigning: copy exactly the record's bytes


@pytest.mark.parametrize("prop,cls,size", PAYLOADS, ids=IDS)
def test_assignment_copies_exactly_the_record(prop, cls, size):
    background = pattern(MSG_SIZE)
    source = record(cls, pattern(size, start=0xA0))
    msg = message(background)
    msg_type = msg.type
    setattr(msg, prop, source)
    expected = background[:PAYLOAD_OFFSET] + bytes(source) + background[PAYLOAD_OFFSET + size :]
    assert bytes(msg) == expected
    assert msg.type == msg_type
    # the source is copied, not shared
    memoryview(source)[0] ^= 0xFF
    assert bytes(msg) == expected


@pytest.mark.parametrize("prop,cls,size", PAYLOADS, ids=IDS)
def test_assignment_takes_a_view_of_another_message(prop, cls, size):
    other = message(pattern(MSG_SIZE, start=0x10))
    msg = message(bytes(MSG_SIZE))
    setattr(msg, prop, getattr(other, prop))
    assert bytes(msg)[PAYLOAD_OFFSET : PAYLOAD_OFFSET + size] == bytes(other)[
        PAYLOAD_OFFSET : PAYLOAD_OFFSET + size
    ]
    assert bytes(msg)[:PAYLOAD_OFFSET] == bytes(PAYLOAD_OFFSET)
    assert bytes(msg)[PAYLOAD_OFFSET + size :] == bytes(MSG_SIZE - PAYLOAD_OFFSET - size)
    # a view assigned to its own property changes nothing
    before = bytes(other)
    setattr(other, prop, getattr(other, prop))
    assert bytes(other) == before


def test_cfg_written_reads_back_through_the_other_cfg_properties():
    cfg = vz.VartelCfgMsg()
    cfg.type = vz.VartelCfgMsg.SERVO
    cfg.servo.motor_id = 2
    cfg.servo.max_pwm_duration_us = 2500.0
    msg = vz.VartelMsg()
    msg.type = vz.CFG_WRITE
    msg.uuid = 0x77
    msg.cfg_write = cfg
    assert bytes(msg.cfg_read) == bytes(cfg)
    assert msg.cfg_response.servo.max_pwm_duration_us == 2500.0
    assert msg.type == vz.CFG_WRITE and msg.uuid == 0x77


def test_delay_assignment_writes_two_union_bytes():
    msg = message(b"\xaa" * MSG_SIZE)
    delay = vz.DelayCommand()
    delay.delay = 0x0102
    msg.delay = delay
    assert bytes(msg) == b"\xaa" * 18 + b"\x02\x01" + b"\xaa" * 62


# (property, value): none of these is a record of the property's class
WRONG_VALUES = [
    ("status", None),
    ("status", vz.Tone()),
    ("status", 0),
    ("status", b"\x00" * 8),
    ("rgb_led", vz.AnalogOut()),  # same size, other class
    ("estop", vz.HeartbeatCommand()),
    ("estop", True),
    ("heartbeat", 255),
    ("stepper_move", vz.VartelMsg()),
    ("cfg_write", vz.VartelCfgMsg.StepperCfg()),
    ("audio_data", vz.BootloaderData()),
    ("audio_data", None),
    ("audio_data", [0.0] * 16),
    ("bootloader_data", b"\x00" * 64),
    ("bootloader_response", vz.BootloaderVersion()),
    ("ack", -1),
]


@pytest.mark.parametrize("prop,value", WRONG_VALUES, ids=["%s=%s" % (p, type(v).__name__) for p, v in WRONG_VALUES])
def test_assignment_of_anything_else_is_a_type_error(prop, value):
    background = pattern(MSG_SIZE)
    msg = message(background)
    with pytest.raises(TypeError):
        setattr(msg, prop, value)
    assert bytes(msg) == background


@pytest.mark.parametrize("prop,native", sorted(NATIVE_TYPES.items()))
def test_type_error_names_the_native_record(prop, native):
    with pytest.raises(TypeError) as info:
        setattr(vz.VartelMsg(), prop, None)
    assert "(self: vavazuve.VartelMsg, arg0: %s) -> None" % native in str(info.value)
    getter = getattr(vz.VartelMsg, prop).fget
    assert getter.__doc__.startswith("(self: vavazuve.VartelMsg) -> %s" % native)


# --------------------------------------------------------------------------
# uuid is union byte 28: inside the two 64-byte records, beyond all others

FULL_BLOCKS = [("audio_data", vz.AudioData), ("bootloader_data", vz.BootloaderData)]


@pytest.mark.parametrize("prop,cls", FULL_BLOCKS, ids=[p for p, _ in FULL_BLOCKS])
def test_full_block_assignment_sets_uuid(prop, cls):
    block = record(cls, bytes(28) + b"\x7f" + bytes(35))
    msg = vz.VartelMsg()
    msg.uuid = 3
    setattr(msg, prop, block)
    assert msg.uuid == 127


@pytest.mark.parametrize("prop,cls", FULL_BLOCKS, ids=[p for p, _ in FULL_BLOCKS])
def test_uuid_assignment_changes_byte_28_of_the_block(prop, cls):
    msg = message(pattern(MSG_SIZE))
    view = getattr(msg, prop)
    msg.uuid = 5
    assert bytes(view)[28] == 5
    assert bytes(view) == pattern(MSG_SIZE)[PAYLOAD_OFFSET:UUID_OFFSET] + b"\x05" + pattern(MSG_SIZE)[UUID_OFFSET + 1 :]
    memoryview(view)[28] = 0xC8
    assert msg.uuid == 200


def test_uuid_is_the_low_byte_of_magnitude_seven():
    msg = vz.VartelMsg()
    block = vz.AudioData()
    block.magnitudes = [1.0] * 16  # 00 00 80 3f each
    msg.audio_data = block
    assert msg.uuid == 0
    msg.uuid = 1
    assert msg.audio_data.magnitudes[7] == struct.unpack("<f", b"\x01\x00\x80\x3f")[0]
    assert msg.bootloader_data.data == 0  # byte 0 is not the tag


@pytest.mark.parametrize("prop,cls,size", [p for p in PAYLOADS if p[2] < 64], ids=[p for p, _, s in PAYLOADS if s < 64])
def test_short_records_leave_uuid_alone(prop, cls, size):
    msg = vz.VartelMsg()
    msg.uuid = 0x42
    setattr(msg, prop, record(cls, b"\xff" * size))
    assert msg.uuid == 0x42
    msg.uuid = 0x24
    assert bytes(getattr(msg, prop)) == b"\xff" * size
