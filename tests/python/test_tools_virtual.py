"""`vartel scan -i virtual`: python-can's virtual bus reaches only the same
process, so a scan from a program of its own can get no answer; it says so
and exits 1. In the process of a node that answers, the scan works."""
import io
import os
import subprocess
import sys
import threading

import pytest

import vavazuve as vz
import vartel
from conftest import Worker
from vartel import cli, protocol

try:
    import can
except Exception as e:  # noqa: BLE001 - python-can fails to import in many ways
    pytest.skip("python-can cannot be imported here: %s" % e, allow_module_level=True)


def test_a_scan_from_another_process_says_why_nothing_answers():
    channel = "vartel-scan-%d" % os.getpid()
    # A node of this process on the channel: the scanning process cannot reach it.
    bus = can.Bus(interface="virtual", channel=channel)
    try:
        r = subprocess.run([sys.executable, "-m", "vartel", "scan", "-i", "virtual", "-c",
                            channel, "--timeout", "0.1"], stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, universal_newlines=True, timeout=60)
    finally:
        bus.shutdown()
    assert r.returncode == 1, r
    assert r.stdout == ""
    assert "vartel scan: no node answered on" in r.stderr
    assert "virtual bus reaches only buses of the same process" in r.stderr
    assert len(r.stderr.strip().splitlines()) == 1, r.stderr


def test_a_scan_in_the_nodes_process_lists_the_answer():
    channel = "vartel-scan-in-%d-%d" % (os.getpid(), id(object()))
    theirs = can.Bus(interface="virtual", channel=channel)
    stop = threading.Event()

    def node():
        while not stop.is_set():
            m = theirs.recv(0.05)
            if m is not None and vartel.decode(m.arbitration_id, m.data).type == \
                    vz.VartelCmdType.HEARTBEAT:
                can_id, data = protocol.encode(protocol.message_from_fields("STATUS", 4), 4)
                theirs.send(can.Message(arbitration_id=can_id, data=data, is_fd=True,
                                        is_extended_id=False))

    worker = Worker(node, name="node")
    try:
        out = io.StringIO()
        rc = cli.main(["scan", "-i", "virtual", "-c", channel, "--timeout", "0.5"], out=out)
    finally:
        stop.set()
        worker.result(30)
        theirs.shutdown()
    assert rc == 0
    assert out.getvalue().split()[:2] == ["4", "STATUS"]
