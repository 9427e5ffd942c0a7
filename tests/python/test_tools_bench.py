"""The request benchmark's node, ack_responder (tools/bench): it answers
GPIO_WRITE of nodes 1-16 as a node that accepted it, leaves every other
frame alone and stops cleanly on SIGTERM. Nothing here times anything."""
import os
import subprocess

import pytest

import vavazuve as vz
import vartel
from conftest import CAN_EFF_FLAG, require_can, sim_binary

T = vz.VartelCmdType
GPIO_WRITE, TONE, ACKNOWLEDGE = int(T.GPIO_WRITE), int(T.TONE), int(T.ACKNOWLEDGE)
REQUEST = bytes([0, 1, 0, 1])  # instance 0, pin 1, state 1; the tag follows


def responder_binary():
    """Beside the simulator of the same build: <build>/tools/bench."""
    build = os.path.dirname(os.path.dirname(os.path.abspath(sim_binary())))
    return os.path.join(build, "tools", "bench", "ack_responder")


@pytest.fixture
def responder():
    require_can()
    path = responder_binary()
    if not os.access(path, os.X_OK):
        pytest.skip("no ack_responder at %s (tools/build main builds it)" % path)
    proc = subprocess.Popen([path], stdout=subprocess.PIPE, universal_newlines=True)
    assert proc.stdout.readline().split() == ["ready"]
    yield proc
    if proc.poll() is None:
        proc.kill()
        proc.wait()


def test_host_requests_get_the_acknowledge_of_their_node(responder):
    with vartel.Host("can0", timeout=5.0) as host:
        for node in (1, 16):
            ack = host.node(node).gpio_write(0, 1, True)
            assert (int(ack.type), ack.dst_id, ack.ack.error) == (ACKNOWLEDGE, node, 0)


# Frames the responder must not answer: (what, can_id, data).
IGNORED = [
    ("node 0", GPIO_WRITE << 5 | 0, REQUEST + b"\x05"),
    ("node 17", GPIO_WRITE << 5 | 17, REQUEST + b"\x05"),
    ("another command", TONE << 5 | 1, bytes([0, 0xB8, 1, 0, 0, 5])),
    ("extended identifier", CAN_EFF_FLAG | GPIO_WRITE << 5 | 1, REQUEST + b"\x05"),
    ("no tag", GPIO_WRITE << 5 | 1, REQUEST),
]


def test_answers_only_gpio_write_to_its_nodes_then_stops_on_sigterm(responder, peer):
    for _, can_id, data in IGNORED:
        peer.send_fd(can_id, data)
    # Answered in order: an answer to any frame above would come first.
    peer.send_fd(GPIO_WRITE << 5 | 9, REQUEST + b"\xc8")
    can_id, length, _, data = peer.expect(1)[0]
    assert (can_id, length, data[:5]) == (ACKNOWLEDGE << 5 | 9, 5, bytes([0, 0, 0, 0, 0xC8]))
    assert peer.recv(timeout=0.2) is None

    responder.terminate()
    out, _ = responder.communicate(timeout=30)
    assert responder.returncode == 0
    assert out.split() == ["answered", "1"]
