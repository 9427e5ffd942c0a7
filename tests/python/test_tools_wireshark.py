"""The Wireshark dissector: generated from the table and up to date, and
on a real capture (dumpcap on can0 while the simulator runs, plus one frame
of every type from the test) it shows every type with the same field values
as vartel.decode."""
import json
import os
import shutil
import struct
import subprocess
import sys
import time

import pytest

import tshark_run
import vavazuve as vz
import vartel
from conftest import require_can, sim_binary
from recorddata import PAYLOAD_OFFSET
from vartel import protocol

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
GEN = os.path.join(ROOT, "tools", "wireshark", "gen_dissector.py")
LUA = os.path.join(ROOT, "tools", "wireshark", "vartel.lua")


def test_committed_dissector_is_generated_from_the_table():
    text = subprocess.run([sys.executable, GEN, "-"], stdout=subprocess.PIPE, check=True,
                          universal_newlines=True).stdout
    with open(LUA) as fh:
        assert fh.read() == text, "run tools/wireshark/gen_dissector.py"


# pcap's magic numbers (little-endian, as dumpcap writes on this machine):
# microsecond time stamps, or nanosecond ones (dumpcap 4.4's default).
PCAP_MAGIC_US, PCAP_MAGIC_NS = 0xA1B2C3D4, 0xA1B23C4D


def read_pcap(path):
    """(can_id, data) of every SocketCAN record of a pcap file, with time
    stamps in microseconds or nanoseconds (not read)."""
    with open(path, "rb") as fh:
        blob = fh.read()
    if len(blob) < 24:
        return []  # the header is not written yet
    magic, = struct.unpack_from("<I", blob)
    assert magic in (PCAP_MAGIC_US, PCAP_MAGIC_NS), "not a little-endian pcap: %#x" % magic
    pos, out = 24, []
    while pos + 16 <= len(blob):
        incl = struct.unpack_from("<IIII", blob, pos)[2]
        if pos + 16 + incl > len(blob):
            break  # being written
        rec = blob[pos + 16:pos + 16 + incl]
        pos += 16 + incl
        can_id, length = struct.unpack_from(">IB", rec)
        out.append((can_id, rec[8:8 + length]))
    return out


def wait_for_capture(cap, done, what, timeout=120.0):
    """Waits until `done(frames)` holds for the frames captured so far
    (dumpcap writes the file as it captures)."""
    deadline = time.monotonic() + timeout
    while not (os.path.exists(cap) and done(read_pcap(cap))):
        if time.monotonic() > deadline:
            pytest.fail("capture: %s not within %.0f s" % (what, timeout))
        time.sleep(0.1)


def types_seen(frames, from_sim):
    """Names of the command types among `frames`: those from simulated
    nodes (from_sim) or those sent to node 9 by the test."""
    names = set()
    for can_id, data in frames:
        try:
            msg = vartel.decode(can_id, data)
        except vartel.NotOurs:
            continue
        if (msg.dst_id != 9) == from_sim:
            names.add(protocol.command_of(msg).name)
    return names


def expected_fields(msg):
    """The dissector's field names and values for a decoded message."""
    cmd = protocol.command_of(msg)
    prefix = "vartel." + (cmd.member or cmd.name.lower())
    out = {}

    def walk(record, values, pre):
        for f in record["fields"]:
            if f["name"] not in values:
                continue
            v = values[f["name"]]
            if f["kind"] == "record":
                walk(f["record"], v, pre + f["name"] + ".")
            elif f["kind"] == "enum":
                inv = {n: k for k, n in protocol.ENUMS[f["enum"]].items()}
                out[pre + f["name"]] = inv.get(v, v)
            else:
                out[pre + f["name"]] = v

    walk(cmd.record, protocol.fields(msg), prefix + ".")
    return out


def same(ours, shown):
    if isinstance(ours, list):
        return isinstance(shown, list) and len(ours) == len(shown) and all(
            same(a, b) for a, b in zip(ours, shown))
    if isinstance(ours, bool):
        return shown == ("1" if ours else "0")
    if isinstance(ours, float):
        # tshark's JSON shows 6 significant digits.
        return abs(float(shown) - ours) <= 6e-6 * abs(ours)
    if isinstance(ours, bytes):
        return shown.replace(":", "") == ours.hex()
    return int(shown) == ours


# Node-sent types the simulator here does not produce (none today); the test
# sends every type itself as well.
NOT_FROM_SIM = set()


def test_tshark_shows_the_fields_of_every_type(tmp_path):
    require_can()
    if shutil.which("tshark") is None or shutil.which("dumpcap") is None:
        pytest.fail("tshark/dumpcap missing: tools/setup installs them")

    sim = subprocess.Popen([sim_binary(), "--nodes", "1-3", "--door-ms", "200",
                            "--pressure-ms", "200", "--temp-hum-ms", "200", "--load-cell-ms",
                            "200", "--input-toggle-ms", "300"],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                           universal_newlines=True)
    assert "ready" in sim.stdout.readline()
    cap = str(tmp_path / "cap.pcap")
    dump = subprocess.Popen(["dumpcap", "-q", "-P", "-i", "can0", "-w", cap],
                            stderr=subprocess.DEVNULL)
    from_sim = {c.name for c in protocol.COMMANDS if c.direction == "node_to_host"} - NOT_FROM_SIM
    try:
        wait_for_capture(cap, lambda frames: frames, "a first frame")  # dumpcap is capturing
        bus = vz.Vartel()
        assert bus.Open() == 0
        bus.Heartbeat()
        bus.StepperMove(1, 0, 0.2, 5.0, 20.0, vz.ABSOLUTE, False, 7)
        bus.ServoAttach(2, 1)
        cfg = vz.VartelCfgMsg()
        cfg.type = vz.VartelCfgMsg.SERVO
        cfg.servo.motor_id = 1
        bus.CfgRead(3, cfg)
        bus.GPIOWrite(1, 0, 3, True, 11)
        bus.ToneWrite(2, 0, 1000, 50, 12)
        bus.BootloaderCommand(3, vz.VartelBootloaderCmd.VERSION)
        bus.BootloaderCommand(3, vz.VartelBootloaderCmd.START)
        # One frame of every type in the table from here as well (to a node
        # nobody simulates), so that a type the simulator never sends is
        # still dissected. Byte 0 is 1 (a known variant); floats stay finite.
        for cmd in protocol.COMMANDS:
            m = vz.VartelMsg()
            m.type = vz.VartelCmdType(cmd.code)
            memoryview(m)[PAYLOAD_OFFSET:] = bytes([1] + [0x3F + i % 5 for i in range(1, 64)])
            m.uuid = 0x5A
            assert bus.SendMessage(m, 9) == 0
        bus.Close()
        wait_for_capture(cap, lambda frames: types_seen(frames, False) >= {
            c.name for c in protocol.COMMANDS}, "every type sent by the test")
        wait_for_capture(cap, lambda frames: types_seen(frames, True) >= from_sim,
                         "every type the simulated nodes send")
    finally:
        dump.terminate()
        dump.wait(timeout=30)
        sim.terminate()
        sim.wait(timeout=30)
    frames = read_pcap(cap)
    r = tshark_run.run(cap, ["-T", "json", "--no-duplicate-keys", "-j", "vartel"])
    assert r.returncode == 0, r.stderr
    shown = json.loads(r.stdout)
    assert len(shown) == len(frames)
    seen, seen_from_sim = set(), set()
    for (can_id, data), packet in zip(frames, shown):
        layer = packet["_source"]["layers"].get("vartel")
        try:
            msg = vartel.decode(can_id, data)
        except vartel.NotOurs:
            assert layer is None
            continue
        cmd = protocol.command_of(msg)
        assert layer is not None, cmd.name
        assert int(layer["vartel.node"]) == msg.dst_id
        assert int(layer["vartel.type"]) == cmd.code
        if cmd.tagged:
            assert int(layer["vartel.tag"]) == msg.uuid
        for name, value in expected_fields(msg).items():
            assert same(value, layer[name]), (name, value, layer[name])
        seen.add(cmd.name)
        if msg.dst_id != 9:
            seen_from_sim.add(cmd.name)
    assert {c.name for c in protocol.COMMANDS} <= seen, sorted(
        {c.name for c in protocol.COMMANDS} - seen)
    assert seen_from_sim >= from_sim
