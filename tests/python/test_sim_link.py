"""The simulator when its interface goes away under it: link down, then
up; deleted, then created again. It must say so once, sleep (no busy loop)
while waiting, answer again afterwards, and still stop cleanly. Changes
can0: only where VAVAZUVE_LINK_TESTS=1 (the rig)."""
import os
import subprocess
import time

import pytest

from conftest import CANFD_FRAME, Peer, sim_binary, wait_for

STATUS, HEARTBEAT = 1, 63
TICKS = os.sysconf("SC_CLK_TCK")


class LoggedSim:
    """vartel-sim with its log in a file, so a test can wait for a line."""

    def __init__(self, tmp_path, *args):
        self.log_path = tmp_path / "sim.log"
        self.log = open(self.log_path, "w")
        self.proc = subprocess.Popen([sim_binary()] + list(args), stdout=subprocess.PIPE,
                                     stderr=self.log, universal_newlines=True)
        assert "ready" in self.proc.stdout.readline()

    def text(self):
        return self.log_path.read_text()

    def wait_for_line(self, needle, timeout_s=30.0):
        def logged():
            assert self.proc.poll() is None, self.text()
            return needle in self.text()

        wait_for(logged, timeout_s, "%r in the log" % needle)

    def cpu_share(self, wall_s=1.0):
        """CPU seconds per wall second over `wall_s`."""
        def cpu():
            with open("/proc/%d/stat" % self.proc.pid) as fh:
                fields = fh.read().rsplit(")", 1)[1].split()
            return (int(fields[11]) + int(fields[12])) / TICKS

        c0, t0 = cpu(), time.monotonic()
        time.sleep(wall_s)  # the scenario: the CPU time it uses in this much wall time
        return (cpu() - c0) / (time.monotonic() - t0)

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=30)
        self.log.close()
        return self.proc.returncode


def heartbeat_answered(node, timeout_s=20.0):
    peer = Peer()
    try:
        deadline = time.monotonic() + timeout_s
        while time.monotonic() < deadline:
            peer.sock.send(CANFD_FRAME.pack(HEARTBEAT << 5 | 31, 2, 0, 0, 0, bytes(64)))
            end = time.monotonic() + 1.0
            while time.monotonic() < end:
                frame = peer.recv(timeout=0.2)
                if frame and frame[0] == STATUS << 5 | node:
                    return True
        return False
    finally:
        peer.close()


# The simulator's timers keep producing frames (sensor readings every
# 100 ms) that cannot be sent while the link is down.
BUSY = ["--nodes", "4", "--pressure-ms", "100", "--load-cell-ms", "100"]


def test_link_down_then_up(link_lab, tmp_path):
    sim = LoggedSim(tmp_path, *BUSY)
    try:
        assert heartbeat_answered(4)
        link_lab("link", "set", "can0", "down")
        sim.wait_for_line("can0: link down")
        assert sim.cpu_share() < 0.3
        link_lab("link", "set", "can0", "up")
        sim.wait_for_line("can0: link up again")
        assert heartbeat_answered(4)
    finally:
        rc = sim.stop()
    assert rc == 0
    text = sim.text()
    assert text.count("link down") == 1, text
    assert "discarded while the link was down" in text


def test_interface_deleted_then_recreated(link_lab, tmp_path):
    sim = LoggedSim(tmp_path, *BUSY)
    try:
        link_lab("link", "del", "can0")
        sim.wait_for_line("can0: interface gone")
        assert sim.cpu_share() < 0.3
        link_lab("link", "add", "can0", "type", "vcan")
        link_lab("link", "set", "can0", "mtu", "72", "up")
        sim.wait_for_line("can0: interface back")
        assert heartbeat_answered(4)
    finally:
        rc = sim.stop()
    assert rc == 0
    assert sim.text().count("interface gone") == 1


@pytest.mark.parametrize("level, rc", [("foo", 2), ("warn", None)])
def test_log_level_is_checked(level, rc):
    binary = sim_binary()
    if not os.access(binary, os.X_OK):
        pytest.skip("no simulator at %s" % binary)
    if rc is None:
        r = subprocess.run([binary, "--log-level", level, "--help"], stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, universal_newlines=True, timeout=60)
        assert r.returncode == 0
        return
    r = subprocess.run([binary, "--log-level", level, "--interface", "nosuch0"],
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       universal_newlines=True, timeout=60)
    assert r.returncode == rc
    assert "--log-level: 'foo'" in r.stderr
