"""The live commands on vcan with the simulator: record is candump -L,
canplayer and `replay` give the frames back, decode of a recording equals
the live dump, scan lists the nodes, flash updates a node through the
injected block fault and a corrupted image is refused with the node's
reason. Needs can0, vartel-sim, candump/canplayer and vartel.Host."""
import os
import subprocess
import sys
import threading
import time

import pytest

from vartel import firmware
from vartel.io import candump

PY = [sys.executable, "-m", "vartel"]
FAST = ["--pressure-ms", "100", "--load-cell-ms", "100", "--temp-hum-ms", "150",
        "--door-ms", "200"]


@pytest.fixture
def sim(sims):
    """Simulated nodes 1-3, with more options if given."""
    return lambda *args: sims("--nodes", "1-3", *args)


def vartel_cli(*args, timeout=120):
    return subprocess.run(PY + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          universal_newlines=True, timeout=timeout)


def frames_of(text):
    return [candump.format_frame(f.can_id, f.data, f.fd, f.flags)
            for f in candump.read_log(text.splitlines())]


class LineReader:
    """Collects a process's stdout lines in a thread, so that a test can
    wait until a given line has been printed."""

    def __init__(self, proc):
        self.proc = proc
        self.lines = []
        self._cond = threading.Condition()
        self._thread = threading.Thread(target=self._read)
        self._thread.start()

    def _read(self):
        for line in self.proc.stdout:
            with self._cond:
                self.lines.append(line.rstrip("\n"))
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()

    def wait_for(self, predicate, what, timeout=60.0):
        deadline = time.monotonic() + timeout
        with self._cond:
            while not predicate(self.lines):
                left = deadline - time.monotonic()
                if left <= 0 or not self._thread.is_alive():
                    pytest.fail("%s: not within %.0f s (%d lines)" % (what, timeout,
                                                                        len(self.lines)))
                self._cond.wait(left)

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=30)
        self._thread.join(30)
        return self.lines


def test_record_equals_candump_and_replays(sim, tmp_path):
    s = sim(*FAST)
    rec = tmp_path / "rec.log"
    # Line-buffered: each frame's line reaches us when candump has read it.
    dump = LineReader(subprocess.Popen(["stdbuf", "-oL", "candump", "-L", "can0"],
                                       stdout=subprocess.PIPE, universal_newlines=True))
    try:
        dump.wait_for(lambda lines: lines, "candump's first line")  # it is reading now
        r = vartel_cli("record", "-o", str(rec), "--seconds", "4")
        assert r.returncode == 0, r.stderr
        ours = rec.read_text().splitlines()
        assert len(ours) > 20
        dump.wait_for(lambda lines: ours[-1] in lines, "candump shows the record's last frame")
    finally:
        reference = dump.stop()
    assert set(ours) <= set(reference)  # same timestamps, same bytes, same flags
    first, last = reference.index(ours[0]), reference.index(ours[-1])
    assert reference[first:last + 1] == ours

    s.stop()
    # canplayer, then our replay: a second recording sees the same frames.
    # It stops at as many frames as the first had (or after a backstop that
    # only a player losing frames reaches).
    for player in (["canplayer", "-I", str(rec)], PY + ["replay", str(rec), "--speed", "4"]):
        second = tmp_path / "second.log"
        rec2 = subprocess.Popen(PY + ["record", "-o", str(second), "--count", str(len(ours)),
                                      "--seconds", "120"],
                                stderr=subprocess.PIPE, universal_newlines=True)
        assert "recording" in rec2.stderr.readline()  # subscribed: nothing missed
        subprocess.run(player, check=True, timeout=120)
        rec2.wait(timeout=180)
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
