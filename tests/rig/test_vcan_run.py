"""tools/vcan-run itself, for each guest backend usable here (User-mode
Linux, the QEMU VM): what a command sees inside, and that stopping
vcan-run (TERM, Ctrl-C, its own timeout) leaves no process behind.

Runs on the host, outside any guest (tools/test-all runs it before the
suites): `/usr/bin/python3 -m pytest tests/rig`. A backend that is not usable
on this machine is skipped; VCAN_RUN_RIG_BACKENDS (e.g. "uml") narrows the
list.
"""
import ctypes
import os
import signal
import subprocess
import time
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
VCAN_RUN = str(ROOT / "tools" / "vcan-run")
BACKENDS = os.environ.get("VCAN_RUN_RIG_BACKENDS", "uml vm").split()
pytestmark = pytest.mark.skipif(
    bool(os.environ.get("VCAN_RUN_INSIDE_VM")), reason="runs on the host, not inside a guest")
# Seconds for a guest to boot up to the command, generously (a busy machine).
BOOT_S = {"uml": 60, "vm": 180}
# VCAN_RUN_TIMEOUT for the timeout case: UML is then running the command;
# the VM (slow) is still booting, which is the same way out for qemu.
TIMEOUT_S = {"uml": 10, "vm": 5}

# What the command checks inside the guest; each line it prints is asserted.
CONTRACT = r"""
echo out-line
echo err-line >&2
ip -d link show can0 | tr -s ' \n' ' '; echo
grep -q '^dummy ' /proc/modules && echo dummy-loaded
echo written >"$1/in-rw-dir"
echo written >in-cwd
touch "$2/.vcan-run-ro-probe" 2>/dev/null && echo root-writable || echo root-read-only
[ -t 1 ] && echo stdout-tty || echo stdout-not-tty
grep MemTotal /proc/meminfo
echo "guest=$VCAN_RUN_GUEST nested=$VCAN_RUN_INSIDE_VM"
exit 7
"""


@pytest.fixture(scope="module", params=BACKENDS)
def backend(request, tmp_path_factory):
    """(name, result of the contract command): one boot per backend."""
    name = request.param
    base = tmp_path_factory.mktemp("contract-" + name)
    rw, cwd = base / "rw", base / "cwd"
    rw.mkdir()
    cwd.mkdir()
    proc = subprocess.run(
        [VCAN_RUN, "--backend", name, "--rw", str(rw), "--mem", "512",
         "sh", "-c", CONTRACT, "sh", str(rw), str(ROOT)],
        cwd=str(cwd), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        universal_newlines=True, timeout=BOOT_S[name] + 120)
    if proc.returncode == 125 and "not usable here" in proc.stderr:
        pytest.skip("backend %s: %s" % (name, proc.stderr.strip()))
    probe = ROOT / ".vcan-run-ro-probe"  # only there if the root was writable
    if probe.exists():
        probe.unlink()
    return name, proc, rw, cwd


def test_command_sees_can0_shares_and_its_streams(backend):
    name, proc, rw, cwd = backend
    out = proc.stdout.splitlines()
    assert proc.returncode == 7, proc.stderr
    assert out[0] == "out-line"
    assert "err-line" in proc.stderr.splitlines()
    link = out[1]
    assert "can0:" in link and "mtu 72" in link and "vcan" in link
    assert "<NOARP,UP,LOWER_UP>" in link
    assert out[2:5] == ["dummy-loaded", "root-read-only", "stdout-not-tty"]
    mem_kb = int(out[5].split()[1])
    assert mem_kb < 600 * 1024  # --mem 512
    assert out[6] == "guest=%s nested=1" % name
    assert (rw / "in-rw-dir").read_text() == "written\n"
    assert (cwd / "in-cwd").read_text() == "written\n"


# ---------------------------------------------------------------- stopping


@pytest.fixture(scope="module")
def subreaper():
    """Makes this process the reaper of orphaned descendants, so that
    whatever vcan-run leaves behind becomes our child and can be found."""
    libc = ctypes.CDLL(None, use_errno=True)
    pr_set_child_subreaper = 36
    assert libc.prctl(pr_set_child_subreaper, 1, 0, 0, 0) == 0


def leftovers(marker):
    """Processes that are our children (orphans land here) or whose command
    line names `marker` (the UML kernel and its clones name the control
    folder). Zombies are reaped, not counted."""
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            break
        if pid == 0:
            break
    found = []
    me = os.getpid()
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                cmdline = f.read().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            continue
        fields = stat.rsplit(")", 1)[1].split()
        state, ppid = fields[0], int(fields[1])
        if state == "Z":
            continue
        if ppid == me or marker in cmdline:
            found.append("%s %s" % (entry, cmdline or stat))
    return found


def wait_for(path, proc, limit_s):
    deadline = time.monotonic() + limit_s
    while not path.exists():
        assert proc.poll() is None, "vcan-run exited before the command started"
        assert time.monotonic() < deadline, "the command did not start"
        time.sleep(0.1)


STOPS = [
    # how, expected exit status
    ("TERM", 143),      # kill PID, timeout(1), a CI runner
    ("INT", 130),       # Ctrl-C: SIGINT to the whole foreground group
    ("timeout", 124),   # VCAN_RUN_TIMEOUT
]


@pytest.mark.parametrize("how,status", STOPS, ids=[s[0] for s in STOPS])
def test_stopping_leaves_no_process(backend, subreaper, tmp_path, how, status):
    name = backend[0]
    env = dict(os.environ, TMPDIR=str(tmp_path))  # the control folder's parent
    if how == "timeout":
        env["VCAN_RUN_TIMEOUT"] = str(TIMEOUT_S[name])
    started = tmp_path / "started"
    # A background child and a foreground one: both must go.
    command = 'sleep 1000 & touch "$1"; sleep 1001'
    with open(str(tmp_path / "stderr"), "w") as err:
        proc = subprocess.Popen(
            [VCAN_RUN, "--backend", name, "--rw", str(tmp_path), "sh", "-c", command,
             "sh", str(started)],
            env=env, stdout=subprocess.DEVNULL, stderr=err, start_new_session=True)
    try:
        if how == "timeout":
            proc.wait(timeout=BOOT_S[name] + 60)
        else:
            wait_for(started, proc, BOOT_S[name])
            if how == "INT":
                os.killpg(proc.pid, signal.SIGINT)
            else:
                proc.send_signal(signal.SIGTERM)
            proc.wait(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == status, (tmp_path / "stderr").read_text()
    time.sleep(1)  # (orphans are reparented asynchronously)
    assert leftovers(str(tmp_path)) == []
    assert not list(tmp_path.glob("vcan-run.*")), "control folder left behind"
