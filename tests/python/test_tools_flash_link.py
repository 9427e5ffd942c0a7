"""`vartel flash` of a 256 KiB image on can0 with the simulator while the
bus comes and goes: the link taken down and up, the interface deleted and
made again, the node silent for a while; each update completes and
verifies without starting again (the simulator logs every START). An
update stopped by SIGINT/SIGTERM says where and resumes there when run
again; another image is not resumed. Needs VAVAZUVE_LINK_TESTS=1 (the
tests change can0)."""
import os
import re
import signal
import subprocess
import sys
import time

import pytest

from conftest import Peer
from vartel import firmware

NODE = 2
RESPONSE_ID = (25 << 5) | NODE  # BOOTLOADER_RESPONSE from node 2
TRIGGER_BLOCK = 1500
IMAGE_BYTES = 256 * 1024
TOTAL_BLOCKS = 1 + (IMAGE_BYTES + 55) // 56  # 4683


@pytest.fixture
def image(tmp_path):
    path = tmp_path / "fw.vtfw"
    firmware.write_image(str(path), (3, 1, 4), os.urandom(IMAGE_BYTES))
    return path


@pytest.fixture
def flash_lab(link_lab, sims, tmp_path):
    """Starts the simulator (node 2, with more options), returns a Lab."""
    def start(*sim_args):
        log = tmp_path / "sim.log"
        sims("--nodes", str(NODE), "--sensors-off", *sim_args, log=str(log))
        return Lab(tmp_path, log)
    return start


class Lab:
    def __init__(self, tmp_path, sim_log):
        self.tmp_path, self.sim_log = tmp_path, sim_log
        self.runs = 0

    def flash(self, *args):
        """Starts `vartel flash --node 2 ARGS` with its output in files."""
        self.runs += 1
        self.out = open(self.tmp_path / ("out%d" % self.runs), "w+")
        self.err = open(self.tmp_path / ("err%d" % self.runs), "w+")
        self.proc = subprocess.Popen([sys.executable, "-m", "vartel", "flash", "--node", str(NODE)]
                                     + [str(a) for a in args], stdout=self.out, stderr=self.err)
        return self.proc

    def finish(self, timeout=120):
        """(exit status, stdout, stderr) of the last flash."""
        try:
            rc = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            rc = None
        self.out.seek(0)
        self.err.seek(0)
        out, err = self.out.read(), self.err.read()
        self.out.close()
        self.err.close()
        assert rc is not None, "flash still running: %s" % err[-2000:]
        return rc, out, err

    def wait_for_block(self, block, timeout=60.0):
        """Returns once node 2 has acknowledged a block and expects
        `block` or later (seen on can0 by a socket of the test's own)."""
        peer = Peer()
        try:
            deadline = time.monotonic() + timeout
            while time.monotonic() < deadline:
                assert self.proc.poll() is None, "flash ended before block %d" % block
                frame = peer.recv(timeout=0.5)
                if frame is None or frame[0] != RESPONSE_ID or frame[3][1] != 26:
                    continue
                if frame[3][2] | frame[3][3] << 8 >= block:
                    return
            pytest.fail("node %d did not reach block %d within %.0f s" % (NODE, block, timeout))
        finally:
            peer.close()

    def starts(self):
        """How many transfers the node began (START accepted)."""
        return self.sim_log.read_text().count("bootloader: transfer started")


def take_down(ip, seconds):
    ip("link", "set", "can0", "down")
    time.sleep(seconds)  # the outage is the scenario
    ip("link", "set", "can0", "up")


def delete_and_add(ip, seconds):
    ip("link", "del", "can0")
    time.sleep(seconds)  # the outage is the scenario
    ip("link", "add", "can0", "type", "vcan")
    ip("link", "set", "can0", "mtu", "72", "up")


def check_verified(lab, rc, out, err):
    assert rc == 0, err[-3000:]
    assert "node 2 now runs 3.1.4: update verified" in out
    assert lab.starts() == 1, "the update started again"
    frames = int(re.search(r"\((\d+) frames", out).group(1))
    assert frames < TOTAL_BLOCKS + 100, out  # a restart would resend 1500 blocks


def run_with_outage(lab, link_lab, image, outage, seconds):
    lab.flash(image)
    lab.wait_for_block(TRIGGER_BLOCK)
    outage(link_lab, seconds)
    rc, out, err = lab.finish()
    check_verified(lab, rc, out, err)
    assert re.search(r"node 2: link down \((Network is down|No such device)\) at block \d+; "
                     r"waiting up to 30 s", err), err[-2000:]
    lasted = float(re.search(r"node 2: answering again after ([\d.]+) s at block", err).group(1))
    assert lasted >= seconds * 0.9
    assert "1 outage waited out" in out


@pytest.mark.parametrize("outage, seconds", [
    (take_down, 1.0), (take_down, 5.0), (delete_and_add, 1.0),
], ids=["down-1s", "down-5s", "deleted-1s"])
def test_flash_waits_for_the_link_and_goes_on(flash_lab, link_lab, image, outage, seconds):
    run_with_outage(flash_lab(), link_lab, image, outage, seconds)


@pytest.mark.slow
def test_flash_waits_for_a_link_down_for_20_s(flash_lab, link_lab, image):
    run_with_outage(flash_lab(), link_lab, image, take_down, 20.0)


def test_flash_waits_for_a_silent_node_and_says_so(flash_lab, image):
    lab = flash_lab("--silence-at-block", str(TRIGGER_BLOCK), "--silence-ms", "3000")
    lab.flash(image)
    rc, out, err = lab.finish()
    check_verified(lab, rc, out, err)
    assert "node 2: silent at block %d; waiting up to 30 s" % TRIGGER_BLOCK in err
    lasted = float(re.search(r"node 2: answering again after ([\d.]+) s at block %d"
                             % TRIGGER_BLOCK, err).group(1))
    assert 2.7 <= lasted < 6.0
    assert "refused" not in err


def test_flash_gives_up_on_silence_naming_node_and_block(flash_lab, image):
    lab = flash_lab("--silence-at-block", "40", "--silence-ms", "60000")
    lab.flash(image, "--link-timeout", "2")
    rc, _, err = lab.finish()
    assert rc == 1
    assert err.strip().splitlines()[-1] == "vartel flash: node 2 silent for %s s at block 40" \
        % re.search(r"silent for (\d+\.\d) s", err).group(1)
    assert float(re.search(r"silent for (\d+\.\d) s", err).group(1)) >= 2.0


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
def test_a_stopped_flash_says_where_and_resumes_there(flash_lab, image, tmp_path, sig):
    lab = flash_lab()
    lab.flash(image)
    lab.wait_for_block(TRIGGER_BLOCK)
    lab.proc.send_signal(sig)
    rc, _, err = lab.finish()
    assert rc == 128 + sig
    stopped = re.search(r"vartel flash: node 2: stopped by %s at block (\d+) of %d; run "
                        r"`vartel flash --node 2 (\S+)` to resume there$"
                        % (sig.name, TOTAL_BLOCKS), err.strip())
    assert stopped, err[-2000:]
    at = int(stopped.group(1))
    assert at >= TRIGGER_BLOCK and stopped.group(2) == str(image)

    # Another image is not taken for this one's continuation.
    other = tmp_path / "other.vtfw"
    firmware.write_image(str(other), (3, 1, 4), os.urandom(IMAGE_BYTES))
    lab.flash(other, "--resume", "--no-reboot")
    rc, _, err = lab.finish()
    assert rc == 1
    assert "node 2 holds no interrupted update of this image (state receiving: bad image header)" \
        in err

    lab.flash(image)
    rc, out, err = lab.finish()
    assert "node 2: resuming the interrupted update at block %d of %d" % (at, TOTAL_BLOCKS) in err
    check_verified(lab, rc, out, err)
    assert "resumed at block %d" % at in out
