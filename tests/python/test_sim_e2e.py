"""End to end: the module talks to simulated nodes (vartel-sim) on can0.

The simulator binary is $VARTEL_SIM, or sim/vartel-sim in the build
directory that the imported module comes from. Timings are generous: the
bus may live in an emulated VM several times slower than the host.
"""
import struct
import time
import zlib

import pytest

import vavazuve as vz
from conftest import Sim, require_can
from recorddata import PAYLOAD_OFFSET

T = vz.VartelCmdType
Sub = vz.VartelBootloaderCmd.SubCommand

NODES = (1, 2, 3)
DATA_ANSWERED = 26
STEPPER_IDLE, STEPPER_MOVING, STEPPER_STOPPED = 0, 1, 3
ERR_MOTOR_INDEX, ERR_ESTOP, ERR_DETACHED = 1, 2, 3
ERR_BLOCK_CRC, ERR_INJECTED = 8, 13


class Host:
    """An open Vartel with a backlog, so a wait never loses other frames."""

    def __init__(self):
        self.bus = vz.Vartel()
        assert self.bus.Open() == 0
        self.backlog = []

    def close(self):
        self.bus.Close()

    def wait_for(self, match, timeout_s=5.0):
        deadline = time.monotonic() + timeout_s
        while True:
            for i, m in enumerate(self.backlog):
                if match(m):
                    return self.backlog.pop(i)
            if time.monotonic() > deadline:
                return None
            self.backlog.extend(self.bus.ReceiveMessages(0, 10))

    def collect(self, match, duration_s):
        deadline = time.monotonic() + duration_s
        while time.monotonic() < deadline:
            self.backlog.extend(self.bus.ReceiveMessages(0, 10))
        found = [m for m in self.backlog if match(m)]
        self.backlog = [m for m in self.backlog if not match(m)]
        return found

    def ack(self, node, tag, timeout_s=5.0):
        m = self.wait_for(lambda m: m.type == T.ACKNOWLEDGE and m.dst_id == node
                          and m.uuid == tag, timeout_s)
        assert m is not None, "no ACKNOWLEDGE with tag %d from node %d" % (tag, node)
        return m.ack.error


@pytest.fixture(scope="module")
def sim():
    require_can()
    s = Sim("--nodes", "1-3", "--sensors-off", "--reboot-ms", "200")
    yield s
    s.stop()


@pytest.fixture
def host(sim):
    h = Host()
    yield h
    h.close()


def stepper_statuses(node, motor=0):
    return lambda m: (m.type == T.STEPPER_STATUS and m.dst_id == node
                      and m.stepper_status.motor_id == motor)


# ---------------------------------------------------------------------------
# Configuration, acknowledgements, status.

def test_heartbeat_is_answered_with_status_by_every_node(host):
    host.bus.Heartbeat()
    statuses = host.collect(lambda m: m.type == T.STATUS, 1.5)
    assert sorted(m.dst_id for m in statuses) == list(NODES)


@pytest.mark.parametrize("kind", ["stepper", "servo"])
def test_configuration_round_trip(host, kind):
    node = 2
    if kind == "stepper":
        values = dict(microsteps=32, steps_per_revolution=400.0, motor_max_velocity=3.5,
                      motor_max_acceleration=12.25, homing_velocity=0.75,
                      flip_limit_orientation=True)
        assert host.bus.StepperCfgWrite(node, 1, uuid=41, **values) == 0
        assert host.ack(node, 41) == 0
        host.bus.StepperCfgRead(node, 1)
    else:
        values = dict(min_position=-45.0, max_position=45.0, min_pwm_duration_us=900.0,
                      max_pwm_duration_us=2100.0, motor_max_velocity=90.0,
                      motor_max_acceleration=360.0)
        assert host.bus.ServoCfgWrite(node, 1, uuid=42, **values) == 0
        assert host.ack(node, 42) == 0
        host.bus.ServoCfgRead(node, 1)
    reply = host.wait_for(lambda m: m.type == T.CFG_RESPONSE and m.dst_id == node)
    assert reply is not None
    cfg = reply.cfg_response
    assert cfg.type == (vz.VartelCfgMsg.STEPPER if kind == "stepper" else vz.VartelCfgMsg.SERVO)
    record = cfg.stepper if kind == "stepper" else cfg.servo
    assert record.motor_id == 1
    assert {k: getattr(record, k) for k in values} == values


@pytest.mark.parametrize("command, error", [
    (lambda bus, tag: bus.StepperMove(3, 3, 1.0, 1.0, 1.0, vz.ABSOLUTE, False, tag),
     ERR_MOTOR_INDEX),
    (lambda bus, tag: bus.ServoMove(3, 2, 10.0, 10.0, 10.0, vz.ABSOLUTE, tag), ERR_DETACHED),
    (lambda bus, tag: bus.RGBLEDWrite(3, 1, 2, 3, tag), 0),
], ids=["motor_index", "servo_detached", "accepted"])
def test_acknowledge_carries_tag_and_code(host, command, error):
    command(host.bus, 77)
    assert host.ack(3, 77) == error


# ---------------------------------------------------------------------------
# Motion.

def test_move_arrives_at_target_within_the_profile_time(host):
    node, vmax, amax, distance = 1, 4.0, 16.0, 3.0
    profile_s = vmax / amax + distance / vmax  # 1.0 s: 0.25 s ramps, 0.5 s cruise
    assert host.bus.StepperCfgWrite(node, 0, 16, 200.0, 10.0, 100.0, 2.0, False, 5) == 0
    assert host.ack(node, 5) == 0
    host.collect(stepper_statuses(node), 0.2)  # nothing from before

    sent = time.monotonic()
    host.bus.StepperMove(node, 0, distance, vmax, amax, vz.RELATIVE, False, 6)
    assert host.ack(node, 6) == 0
    arrival = host.wait_for(lambda m: stepper_statuses(node)(m)
                            and m.stepper_status.status == STEPPER_IDLE, profile_s + 10)
    assert arrival is not None
    elapsed = arrival.index / 1e9 - sent
    start = arrival.stepper_status.send_position - distance
    assert arrival.stepper_status.position == pytest.approx(start + distance, abs=1e-3)
    # Not before the profile allows it, and late only by the bus's latency.
    assert profile_s * 0.95 <= elapsed <= profile_s + 3.0

    during = [m for m in host.backlog if stepper_statuses(node)(m)]
    positions = [m.stepper_status.position for m in during]
    assert len(positions) >= 5  # a status every 50 ms while moving
    assert positions == sorted(positions)
    assert all(m.stepper_status.status == STEPPER_MOVING for m in during)


def test_emergency_stop_halts_motion_and_refuses_moves(host):
    node = 3
    try:
        host.bus.StepperMove(node, 1, 100.0, 5.0, 20.0, vz.RELATIVE, False, 8)
        assert host.ack(node, 8) == 0
        assert host.wait_for(lambda m: stepper_statuses(node, 1)(m)
                             and m.stepper_status.status == STEPPER_MOVING) is not None
        host.bus.EStop(True)
        statuses = host.collect(lambda m: m.type == T.STATUS, 1.5)
        assert sorted(m.dst_id for m in statuses) == list(NODES)
        assert all(m.status.estop_active == 1 for m in statuses)
        mine = [m for m in statuses if m.dst_id == node][0]
        assert mine.status.stepper_status1 == STEPPER_STOPPED

        stopped = host.wait_for(lambda m: stepper_statuses(node, 1)(m)
                                and m.stepper_status.status == STEPPER_STOPPED)
        assert stopped is not None
        # No motion afterwards: no more status frames of that motor.
        host.backlog = []
        assert host.collect(stepper_statuses(node, 1), 0.5) == []

        host.bus.StepperMove(node, 1, 1.0, 5.0, 20.0, vz.RELATIVE, False, 9)
        assert host.ack(node, 9) == ERR_ESTOP
    finally:
        host.bus.EStop(False)
    released = host.wait_for(lambda m: m.type == T.STATUS and m.dst_id == node)
    assert released.status.estop_active == 0
    assert released.status.stepper_status1 == STEPPER_IDLE
    host.bus.StepperMove(node, 1, 0.1, 5.0, 20.0, vz.RELATIVE, False, 10)
    assert host.ack(node, 10) == 0


# ---------------------------------------------------------------------------
# Bootloader.

def seal(body60):
    return body60 + struct.pack("<I", zlib.crc32(body60) & 0xFFFFFFFF)


def image_blocks(version, image):
    header = b"VTFW" + bytes(version) + b"\0" + struct.pack(
        "<II", len(image), zlib.crc32(image) & 0xFFFFFFFF)
    fills = [header] + [image[i:i + 56] for i in range(0, len(image), 56)]
    return [seal(struct.pack("<HBB", seq, len(f), 0) + f.ljust(56, b"\0"))
            for seq, f in enumerate(fills)]


def send_block(bus, node, block):
    msg = vz.VartelMsg()
    msg.type = T.BOOTLOADER_DATA
    memoryview(msg)[PAYLOAD_OFFSET:PAYLOAD_OFFSET + 64] = block
    assert bus.SendMessage(msg, node) == 0


def boot_reply(host, node, answered):
    m = host.wait_for(lambda m: m.type == T.BOOTLOADER_RESPONSE and m.dst_id == node
                      and m.bootloader_response.type != Sub.VERSION
                      and m.bootloader_response.status[0] == answered)
    assert m is not None, "no bootloader answer to %d" % answered
    _, next_seq, result, state = struct.unpack("<BHBB", m.bootloader_response.status)
    return m.bootloader_response.type, next_seq, result, state


def versions(host, node):
    host.bus.BootloaderCommand(node, Sub.VERSION)
    m = host.wait_for(lambda m: m.type == T.BOOTLOADER_RESPONSE and m.dst_id == node
                      and m.bootloader_response.type == Sub.VERSION)
    assert m is not None
    v = m.bootloader_response.version
    return ((v.running_version_major, v.running_version_minor, v.running_version_patch),
            (v.slot1_version_major, v.slot1_version_minor, v.slot1_version_patch))


def command(host, node, sub):
    host.bus.BootloaderCommand(node, sub)
    return boot_reply(host, node, int(sub))


def test_firmware_update_refuses_a_corrupted_block_and_takes_the_retry(host):
    node, new = 2, (1, 2, 0)
    assert versions(host, node)[0] == (1, 0, 0)
    blocks = image_blocks(new, bytes(range(256)) * 3)  # 768 bytes: 14 image blocks
    assert command(host, node, Sub.START)[:3] == (Sub.ACK, 0, 0)
    for seq, block in enumerate(blocks):
        if seq == 3:
            damaged = bytearray(block)
            damaged[28] ^= 0x01  # the byte that doubles as the message's tag
            send_block(host.bus, node, bytes(damaged))
            assert boot_reply(host, node, DATA_ANSWERED)[:3] == (Sub.NACK, 3, ERR_BLOCK_CRC)
        send_block(host.bus, node, block)
        assert boot_reply(host, node, DATA_ANSWERED)[:3] == (Sub.ACK, seq + 1, 0)
    assert command(host, node, Sub.END)[0] == Sub.ACK
    assert command(host, node, Sub.FINALIZE)[0] == Sub.ACK
    assert versions(host, node) == ((1, 0, 0), new)
    assert command(host, node, Sub.REBOOT)[0] == Sub.ACK
    assert host.wait_for(lambda m: m.type == T.STATUS and m.dst_id == node, 10) is not None
    assert versions(host, node) == (new, new)


def test_skipped_block_is_refused_with_the_block_to_resume_at(host):
    node = 1
    blocks = image_blocks((9, 9, 9), b"x" * 200)
    command(host, node, Sub.START)
    send_block(host.bus, node, blocks[0])
    boot_reply(host, node, DATA_ANSWERED)
    send_block(host.bus, node, blocks[2])
    assert boot_reply(host, node, DATA_ANSWERED)[:3] == (Sub.NACK, 1, 4)
    assert command(host, node, Sub.END)[:3] == (Sub.NACK, 1, 10)  # image incomplete


# ---------------------------------------------------------------------------
# Audio stream.

def test_tone_is_followed_by_a_framed_audio_stream(host):
    node = 3
    host.bus.ToneWrite(node, 0, 2000, 100, 12)
    assert host.ack(node, 12) == 0
    audio = (T.AUDIO_MAGNITUDE_DATA_BEGIN, T.AUDIO_MAGNITUDE_DATA_CONT,
             T.AUDIO_MAGNITUDE_DATA_END)
    end = host.wait_for(lambda m: m.type == T.AUDIO_MAGNITUDE_DATA_END and m.dst_id == node, 10)
    assert end is not None
    frames = [m for m in host.backlog if m.type in audio and m.dst_id == node]
    assert [m.type for m in frames] == [T.AUDIO_MAGNITUDE_DATA_BEGIN] + [
        T.AUDIO_MAGNITUDE_DATA_CONT] * 4
    assert frames[0].audio_data_cmd.stream_id == end.audio_data_cmd.stream_id
    magnitudes = [x for m in frames[1:] for x in m.audio_data.magnitudes]
    assert len(magnitudes) == 64
    peak = max(range(64), key=lambda i: magnitudes[i])
    assert peak == 2000 // 125  # 64 bins over 0-8 kHz


# ---------------------------------------------------------------------------
# Fault injection (its own simulator: the faults change every exchange).

def test_injected_faults_silence_a_node_and_nack_a_block_once():
    require_can()
    sim = Sim("--nodes", "4-5", "--sensors-off", "--silent", "5", "--nack-block", "1")
    host = Host()
    try:
        host.bus.Heartbeat()
        statuses = host.collect(lambda m: m.type == T.STATUS and m.dst_id in (4, 5), 1.5)
        assert [m.dst_id for m in statuses] == [4]

        blocks = image_blocks((2, 0, 0), b"y" * 100)
        command(host, 4, Sub.START)
        send_block(host.bus, 4, blocks[0])
        assert boot_reply(host, 4, DATA_ANSWERED)[:3] == (Sub.ACK, 1, 0)
        send_block(host.bus, 4, blocks[1])
        assert boot_reply(host, 4, DATA_ANSWERED)[:3] == (Sub.NACK, 1, ERR_INJECTED)
        send_block(host.bus, 4, blocks[1])
        assert boot_reply(host, 4, DATA_ANSWERED)[:3] == (Sub.ACK, 2, 0)
    finally:
        host.close()
        log = sim.stop()
    assert "kernel queue drops 0" in log
