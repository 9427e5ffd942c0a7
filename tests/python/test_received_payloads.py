"""Frames that nodes send, injected on can0 by a raw peer socket, read back
through the payload property of their type.

Each payload is packed here with struct from the values a node would send,
independently of the module; the message must show those values field by
field and carry the payload bytes unchanged (bits without a field too).
"""
import struct
import time

import pytest

import vavazuve as vz
from recorddata import PAYLOAD_OFFSET

Cfg = vz.VartelCfgMsg
Sub = vz.VartelBootloaderCmd.SubCommand


AUDIO_BLOCK = [i * 0.5 - 2.0 for i in range(16)]

# (id, command type, node, payload, property, {field path: value})
RECEIVED = [
    (
        "status",
        vz.STATUS,
        3,
        # byte 0: estop, limit switch 1 and the three bits without a field
        struct.pack("<8B", 0xE5, 0xA5, 1, 2, 3, 4, 5, 0xFF),
        "status",
        {
            "estop_active": 1,
            "limit_switch0": 0,
            "limit_switch1": 1,
            "limit_switch2": 0,
            "button0": 0,
            "stepper_status0": 1,
            "stepper_status1": 2,
            "stepper_status2": 3,
            "servo_status0": 4,
            "servo_status1": 5,
            "servo_status2": 255,
        },
    ),
    (
        "stepper_status",
        vz.STEPPER_STATUS,
        4,
        struct.pack("<4B2f", 2, 7, 1, 3, 123.5, -0.25),
        "stepper_status",
        {
            "motor_id": 2,
            "status": 7,
            "homing_status": 1,
            "limit_switch": 3,
            "position": 123.5,
            "send_position": -0.25,
        },
    ),
    (
        "servo_status",
        vz.SERVO_STATUS,
        5,
        struct.pack("<2Bf", 1, 4, 90.5),
        "servo_status",
        {"motor_id": 1, "status": 4, "position": 90.5},
    ),
    (
        "cfg_response-stepper",
        vz.CFG_RESPONSE,
        6,
        # motor 2 with the flip bit; bytes 20-27 beyond the stepper member
        struct.pack("<BBH4f", 0, 0x0A, 3200, 200.0, 1000.0, 5000.0, 50.0) + b"\xee" * 8,
        "cfg_response",
        {
            "type": Cfg.STEPPER,
            "stepper.motor_id": 2,
            "stepper.flip_limit_orientation": True,
            "stepper.microsteps": 3200,
            "stepper.steps_per_revolution": 200.0,
            "stepper.motor_max_velocity": 1000.0,
            "stepper.motor_max_acceleration": 5000.0,
            "stepper.homing_velocity": 50.0,
        },
    ),
    (
        "cfg_response-servo",
        vz.CFG_RESPONSE,
        7,
        struct.pack("<BB2x6f", 1, 0x07, -90.0, 90.0, 500.0, 2500.0, 30.0, 60.0),
        "cfg_response",
        {
            "type": Cfg.SERVO,
            "servo.motor_id": 3,
            "servo.error": 1,
            "servo.min_position": -90.0,
            "servo.max_position": 90.0,
            "servo.min_pwm_duration_us": 500.0,
            "servo.max_pwm_duration_us": 2500.0,
            "servo.motor_max_velocity": 30.0,
            "servo.motor_max_acceleration": 60.0,
        },
    ),
    (
        "pressure_read",
        vz.PRESSURE_READ,
        8,
        struct.pack("<BI", 2, 101325),
        "pressure_read",
        {"instance": 2, "pressure": 101325},
    ),
    (
        "temp_hum_read",
        vz.TEMP_HUM_READ,
        9,
        struct.pack("<BHH", 1, 65535, 4500),
        "temp_hum_read",
        {"instance": 1, "temperature": 65535, "humidity": 4500},
    ),
    (
        "gpio_read",
        vz.GPIO_READ,
        10,
        struct.pack("<BI", 0, 0x80000001),
        "gpio_read",
        {"instance": 0, "state": 0x80000001},
    ),
    (
        "load_cell_read",
        vz.LOAD_CELL_READ,
        11,
        struct.pack("<Bf", 3, -12.5),
        "load_cell_read",
        {"instance": 3, "load_mv": -12.5},
    ),
    (
        "doors",
        vz.DOOR_SENSOR,
        12,
        struct.pack("<B", 0xF5),  # doors 1 and 3, bits 4-7 without a field
        "doors",
        {"door1": 1, "door2": 0, "door3": 1, "ext_button": 0},
    ),
    (
        "audio_begin",
        vz.AUDIO_MAGNITUDE_DATA_BEGIN,
        13,
        struct.pack("<I", 0xDEADBEEF),
        "audio_data_cmd",
        {"stream_id": 0xDEADBEEF},
    ),
    (
        "audio_block",
        vz.AUDIO_MAGNITUDE_DATA_CONT,
        13,
        struct.pack("<16f", *AUDIO_BLOCK),
        "audio_data",
        {"magnitudes": AUDIO_BLOCK},
    ),
    (
        "audio_end",
        vz.AUDIO_MAGNITUDE_DATA_END,
        13,
        struct.pack("<I", 7),
        "audio_data_cmd",
        {"stream_id": 7},
    ),
    (
        "bootloader_response-version",
        vz.BOOTLOADER_RESPONSE,
        14,
        struct.pack("<7B", 0, 1, 2, 3, 4, 5, 6),
        "bootloader_response",
        {
            "type": Sub.VERSION,
            "version.running_version_major": 1,
            "version.running_version_minor": 2,
            "version.running_version_patch": 3,
            "version.slot1_version_major": 4,
            "version.slot1_version_minor": 5,
            "version.slot1_version_patch": 6,
        },
    ),
    (
        "bootloader_response-status",
        vz.BOOTLOADER_RESPONSE,
        15,
        struct.pack("<7B", 5, 0x10, 0x20, 0x30, 0x40, 0x50, 0x99),
        "bootloader_response",
        {"type": Sub.ACK, "status": b"\x10\x20\x30\x40\x50"},
    ),
    (
        "ack",
        vz.ACKNOWLEDGE,
        16,
        struct.pack("<i", -22),
        "ack",
        {"error": -22},
    ),
]


def get_path(obj, path):
    for part in path.split("."):
        obj = getattr(obj, part)
    return obj


def inject(peer, msg_type, node, data):
    peer.send_fd((int(msg_type) << 5) | node, data)


def receive(bus, timeout=10.0):
    """The next message on the bus; fails the test if none comes."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        got = bus.ReceiveMessages(1, 100)
        if got:
            return got[0]
    pytest.fail("no frame arrived within %.0f s" % timeout)


@pytest.mark.parametrize("row", RECEIVED, ids=[r[0] for r in RECEIVED])
def test_received_payload_reads_back_through_its_property(bus, peer, row):
    _, msg_type, node, payload, prop, fields = row
    tag = 0x5C
    assert len(payload) == memoryview(getattr(vz.VartelMsg(), prop)).nbytes
    data = payload + bytes([tag]) if len(payload) < 64 else payload
    inject(peer, msg_type, node, data)
    msg = receive(bus)
    assert msg.type == msg_type and msg.dst_id == node
    view = getattr(msg, prop)
    for path, value in fields.items():
        assert get_path(view, path) == value, path
    # the record's bytes as the node sent them, bits without a field included
    assert bytes(view) == payload
    assert bytes(msg)[PAYLOAD_OFFSET : PAYLOAD_OFFSET + len(payload)] == payload
    assert msg.uuid == (tag if len(payload) < 64 else payload[28])


def test_received_message_answers_other_properties(bus, peer):
    tone = struct.pack("<BHH", 0x13, 440, 1000)
    inject(peer, vz.TONE, 2, tone + b"\x09")
    msg = receive(bus)
    assert msg.type == vz.TONE
    status = msg.status
    assert (status.estop_active, status.limit_switch0, status.button0) == (1, 1, 1)
    assert status.stepper_status0 == 0x01  # high byte of 440
    assert bytes(msg.ack) == tone[:4]
    assert msg.tone.frequency_hz == 440 and msg.uuid == 9
