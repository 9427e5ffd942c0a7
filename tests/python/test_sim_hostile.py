"""The simulator under hostile traffic: random and malformed frames (then a
heartbeat must still be answered and SIGTERM end it with 0; in the sanitizer
build any undefined behaviour kills it first), and frame accounting when it
falls behind. $VARTEL_SIM picks the binary, as in test_sim_e2e."""
import errno
import os
import random
import re
import signal
import struct
import time

from conftest import CANFD_FRAME, CAN_EFF_FLAG, Sim

STATUS, HEARTBEAT, STEPPER_MOVE = 1, 63, 2
CAN_RTR_FLAG = 0x40000000
FD_LENGTHS = (0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64)


def send(peer, frame):
    """True when the kernel took the frame; waits out a full queue."""
    for _ in range(1000):
        try:
            peer.sock.send(frame)
            return True
        except OSError as e:
            if e.errno not in (errno.ENOBUFS, errno.EAGAIN):
                return False  # a frame the kernel refuses (e.g. bad flags)
            time.sleep(0.001)
    return False


def random_frame(rng):
    can_id = rng.getrandbits(11)
    kind = rng.randrange(6)
    if kind == 0:  # classic, maybe remote or extended
        can_id |= rng.choice((0, CAN_RTR_FLAG, CAN_EFF_FLAG | rng.getrandbits(29)))
        data = bytes(rng.getrandbits(8) for _ in range(8))
        return struct.pack("=IB3x8s", can_id, rng.randrange(9), data)
    if kind == 1:  # a length the table does not expect, odd flags
        length = rng.choice(FD_LENGTHS)
        return CANFD_FRAME.pack(can_id, length, rng.getrandbits(8) & 0x07, 0, 0,
                                bytes(rng.getrandbits(8) for _ in range(64)))
    if kind == 2:  # float payloads of every sort for a motion command
        floats = [rng.choice((0.0, -0.0, 1e-45, 1e-30, 3.4e38, -3.4e38, 9219417088.0,
                              float("inf"), float("nan"), rng.uniform(-1e6, 1e6)))
                  for _ in range(3)]
        payload = struct.pack("<B3f", rng.getrandbits(8), *floats).ljust(64, b"\0")
        return CANFD_FRAME.pack((STEPPER_MOVE + rng.randrange(2)) << 5 | rng.choice((1, 2, 3, 31)),
                                64, 0, 0, 0, payload)
    length = rng.choice(FD_LENGTHS)
    return CANFD_FRAME.pack(can_id, length, 0, 0, 0,
                            bytes(rng.getrandbits(8) for _ in range(64)))


def test_random_and_malformed_frames_then_heartbeat_and_clean_exit(peer):
    # Warnings only: thousands of refusals at info would fill the unread
    # stderr pipe and block the simulator.
    sim = Sim("--nodes", "1-3", "--reboot-ms", "50", "--log-level", "warn")
    try:
        rng = random.Random(20240611)
        taken = sum(send(peer, random_frame(rng)) for _ in range(3000))
        # The move from the report: ~292 years of motion on node 1.
        move = struct.pack("<B3f", 0, 9219417088.0, 0.9995712041854858, 40.0)
        assert send(peer, CANFD_FRAME.pack(STEPPER_MOVE << 5 | 1, 64, 0, 0, 0,
                                           move.ljust(64, b"\0")))
        # The simulator takes in the noise; what it answered is dropped. (An
        # answer to the noise that comes later could only pass for one to
        # the heartbeat below; no failure rests on this second.)
        time.sleep(1.0)
        peer.drain()
        # Release any emergency stop the noise left, then a heartbeat.
        assert send(peer, CANFD_FRAME.pack(0 << 5 | 31, 2, 0, 0, 0, bytes(64)))
        assert send(peer, CANFD_FRAME.pack(HEARTBEAT << 5 | 31, 2, 0, 0, 0, bytes(64)))
        answered = set()
        deadline = time.monotonic() + 20
        while answered != {1, 2, 3} and time.monotonic() < deadline:
            frame = peer.recv(timeout=1.0)
            if frame and (frame[0] >> 5) & 0x3F == STATUS:
                answered.add(frame[0] & 0x1F)
    finally:
        log = sim.stop()  # asserts exit status 0
    assert taken > 2500
    assert answered == {1, 2, 3}, log[-2000:]


STATS = re.compile(r"stats: received (\d+) .*unread at stop (\d+), kernel queue drops (\d+)")


def test_stats_account_for_every_frame_while_it_was_stopped(peer):
    """Stopped during a burst larger than its socket queue, then told to
    stop: received + unread at stop + drops must equal what was sent."""
    sim = Sim("--nodes", "9", "--sensors-off")
    os.kill(sim.proc.pid, signal.SIGSTOP)
    try:
        frame = CANFD_FRAME.pack(HEARTBEAT << 5 | 20, 2, 0, 0, 0, bytes(64))  # nobody's node
        sent = sum(send(peer, frame) for _ in range(20000))
        os.kill(sim.proc.pid, signal.SIGTERM)
    finally:
        os.kill(sim.proc.pid, signal.SIGCONT)
    log = sim.stop()
    match = STATS.search(log)
    assert match, log
    received, unread, drops = (int(x) for x in match.groups())
    assert drops > 0, "the burst should overflow the queue: %s" % match.group(0)
    assert received + unread + drops == sent, match.group(0)
