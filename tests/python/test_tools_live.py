"""The live commands on vcan with the simulator: record is candump -L,
canplayer and `replay` give the frames back, decode of a recording equals
the live dump, scan lists the nodes, flash updates a node through the
injected block fault and a corrupted image is refused with the node's
reason. Needs can0, vartel-sim, candump/canplayer and vartel.Host."""
import os
import subprocess
import sys
import time

import pytest

from conftest import require_can
from test_sim_e2e import sim_binary
from vartel import candump, firmware

PY = [sys.executable, "-m", "vartel"]
FAST = ["--pressure-ms", "100", "--load-cell-ms", "100", "--temp-hum-ms", "150",
        "--door-ms", "200"]


@pytest.fixture
def sim():
    require_can()
    procs = []

    def start(*args):
        p = subprocess.Popen([sim_binary(), "--nodes", "1-3"] + list(args),
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                             universal_newlines=True)
        assert "ready" in p.stdout.readline()
        procs.append(p)
        return p

    yield start
    for p in procs:
        p.terminate()
        p.wait(timeout=30)


def vartel_cli(*args, timeout=120):
    return subprocess.run(PY + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          universal_newlines=True, timeout=timeout)


def frames_of(text):
    return [candump.format_frame(f.can_id, f.data, f.fd, f.flags)
            for f in candump.read_log(text.splitlines())]


def test_record_equals_candump_and_replays(sim, tmp_path):
    s = sim(*FAST)
    rec = tmp_path / "rec.log"
    dump = subprocess.Popen(["candump", "-L", "can0"], stdout=subprocess.PIPE,
                            universal_newlines=True)
    try:
        # The simulator sends all the time: candump's first line shows it is
        # capturing, however long it took to start.
        reference = [dump.stdout.readline().rstrip("\n")]
        r = vartel_cli("record", "-o", str(rec), "--seconds", "4")
        assert r.returncode == 0, r.stderr
        ours = rec.read_text().splitlines()
        assert len(ours) > 20
        deadline = time.monotonic() + 60  # candump may lag behind on a busy machine
        while reference[-1] != ours[-1] and time.monotonic() < deadline:
            line = dump.stdout.readline()
            if not line:
                break
            reference.append(line.rstrip("\n"))
    finally:
        dump.terminate()
        dump.communicate()
    assert set(ours) <= set(reference)  # same timestamps, same bytes, same flags
    first, last = reference.index(ours[0]), reference.index(ours[-1])
    assert reference[first:last + 1] == ours

    s.terminate()
    s.wait(timeout=30)
    # canplayer, then our replay: a second recording sees the same frames.
    for player in (["canplayer", "-I", str(rec)], PY + ["replay", str(rec), "--speed", "4"]):
        second = tmp_path / "second.log"
        rec2 = subprocess.Popen(PY + ["record", "-o", str(second), "--seconds", "12"],
                                stderr=subprocess.PIPE, universal_newlines=True)
        assert "recording" in rec2.stderr.readline()  # subscribed: nothing missed
        subprocess.run(player, check=True, timeout=60)
        rec2.wait(timeout=60)
        assert frames_of(second.read_text()) == frames_of(rec.read_text()), player[0]


def test_decode_of_a_recording_equals_the_live_dump(sim, tmp_path):
    sim(*FAST)
    rec = tmp_path / "rec.log"
    dump = subprocess.Popen(PY + ["dump", "--seconds", "6"], stdout=subprocess.PIPE,
                            universal_newlines=True)
    r = vartel_cli("record", "-o", str(rec), "--seconds", "5")
    live = dump.communicate(timeout=60)[0].splitlines()
    assert r.returncode == 0 and dump.returncode == 0
    decoded = vartel_cli("decode", str(rec)).stdout.splitlines()
    # The two started at slightly different times: compare what both saw.
    first, last = live[0].split()[0], live[-1].split()[0]
    decoded = [line for line in decoded if first <= line.split()[0] <= last]
    assert len(decoded) > 10
    assert set(decoded) <= set(live)
    assert any("PRESSURE_READ" in line for line in decoded)

    js = vartel_cli("dump", "--json", "--types", "PRESSURE_READ", "--nodes", "2",
                    "--count", "2")
    assert js.returncode == 0 and js.stdout.count('"command": "PRESSURE_READ"') == 2
    assert '"node": 2' in js.stdout


def test_scan_lists_the_nodes(sim):
    sim()
    r = vartel_cli("scan", "--timeout", "1.0")
    assert r.returncode == 0, r.stderr
    nodes = [int(line.split()[0]) for line in r.stdout.splitlines()]
    assert nodes == [1, 2, 3]
    assert all("STATUS" in line for line in r.stdout.splitlines())


def test_flash_through_the_injected_fault(sim, tmp_path):
    sim("--nack-block", "3")
    image = tmp_path / "fw.vtfw"
    image.write_bytes(b"".join(firmware.image_blocks((2, 5, 7), os.urandom(2000))))
    r = vartel_cli("flash", "--node", "2", str(image), timeout=300)
    assert r.returncode == 0, r.stderr
    assert "node 2 now runs 2.5.7: update verified" in r.stdout
    assert "block 3 refused (injected fault)" in r.stderr
    assert "[info]" not in r.stdout


def test_flash_refuses_a_corrupted_image(sim, tmp_path):
    sim()
    blocks = firmware.image_blocks((2, 5, 8), os.urandom(600))
    bad = bytearray(blocks[2])
    bad[20] ^= 0x55
    blocks[2] = bytes(bad)
    image = tmp_path / "bad.vtfw"
    image.write_bytes(b"".join(blocks))
    r = vartel_cli("flash", "--node", "1", str(image), "--retries", "2", timeout=300)
    assert r.returncode == 1
    assert r.stderr.strip().splitlines()[-1] == \
        "vartel flash: node 1 refused block 2 3 times: block checksum wrong"


def test_missing_interface_is_one_line(sim):
    r = vartel_cli("dump", "--channel", "nosuch0", "--count", "1")
    assert r.returncode == 1
    assert r.stderr.startswith("vartel dump: cannot open nosuch0")
