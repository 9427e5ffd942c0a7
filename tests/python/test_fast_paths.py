"""The shorter ways through the binding: received records made straight
into VartelMsg objects (record_objects.h), and the common call of the send
methods that skips pybind11's dispatcher (fast_calls.h). Each must behave
exactly like the general path it shortens."""
import gc
import struct

import pytest

import vavazuve
from vavazuve import ABSOLUTE, RELATIVE, Vartel, VartelBootloaderCmd, VartelCfgMsg, VartelMsg
from vavazuve import VartelCmdType as T


class SubVartel(Vartel):
    """Calls on a subclass always go through pybind11's dispatcher."""


@pytest.fixture
def sender():
    tx = Vartel()
    assert tx.Open() == 0
    yield tx
    tx.Close()


def stepper_status(position, tag):
    m = VartelMsg()
    m.type = T.STEPPER_STATUS
    m.stepper_status.motor_id = 1
    m.stepper_status.position = position
    m.uuid = tag
    return m


def test_received_messages_own_their_records(bus, sender):
    for i in range(3):
        assert sender.SendMessage(stepper_status(i + 0.5, 10 + i), 4) == 0
    got = bus.ReceiveMessages(3, 2000)
    assert [type(m) for m in got] == [VartelMsg] * 3
    assert [(m.type, m.dst_id, m.uuid, m.stepper_status.position) for m in got] == [
        (T.STEPPER_STATUS, 4, 10 + i, i + 0.5) for i in range(3)]

    # The buffer is the record the properties read.
    raw = bytes(memoryview(got[1]))
    assert len(raw) == 82
    assert raw[0] == int(T.STEPPER_STATUS) and raw[1] == 4
    assert struct.unpack_from("<qq", raw, 2) == (got[1].timestamp_ns, got[1].index)

    # Each object has a copy of its own, and a view keeps its object alive.
    view = got[1].stepper_status
    got[0].stepper_status.position = 9.0
    got[0].uuid = 99
    got[2].dst_id = 7
    del got
    gc.collect()
    assert view.position == 1.5 and view.motor_id == 1

    assert sender.SendMessage(stepper_status(3.5, 20), 4) == 0
    single = bus.ReceiveMessage()
    assert type(single) is VartelMsg and single.stepper_status.position == 3.5


def test_received_message_sends_like_a_built_one(bus, sender, peer):
    assert sender.SendMessage(stepper_status(2.5, 33), 4) == 0
    sent = peer.recv()
    (received,) = bus.ReceiveMessages(1, 2000)
    assert bus.SendMessage(received, 4) == 0
    assert peer.recv() == sent


CFG = VartelCfgMsg()
SUBCMD = list(VartelBootloaderCmd.SubCommand.__members__.values())[1]

# Common calls: positional arguments of exactly the types the fast entry
# takes, one per method.
FAST_CALLS = [
    ("SendMessage", lambda: (stepper_status(1.25, 5), 3)),
    ("Heartbeat", lambda: ()),
    ("EStop", lambda: (True,)),
    ("StepperMove", lambda: (3, 1, 10.5, 5.0, 2.0, RELATIVE, True, 7)),
    ("ServoMove", lambda: (3, 2, 45.0, 5.0, 2.0, ABSOLUTE, 8)),
    ("ServoAttach", lambda: (3, 1)),
    ("ServoDetach", lambda: (3, 2)),
    ("StepperHome", lambda: (3, 1, 9)),
    ("StepperCfgWrite", lambda: (3, 1, 16, 200.0, 10.0, 40.0, 2.0, True, 10)),
    ("ServoCfgWrite", lambda: (3, 1, 0.0, 180.0, 1000.0, 2000.0, 180.0, 720.0, 11)),
    ("StepperCfgRead", lambda: (3, 1)),
    ("ServoCfgRead", lambda: (3, 2)),
    ("CfgRead", lambda: (3, CFG)),
    ("GPIOWrite", lambda: (3, 0, 513, True, 12)),
    ("ToneWrite", lambda: (3, 0, 440, 65535, 13)),
    ("AnalogOutWrite", lambda: (3, 1, 2500, 14)),
    ("LoadCellTare", lambda: (3, 0, 15)),
    ("RGBLEDWrite", lambda: (3, 255, 128, 1, 16)),
    ("BootloaderCommand", lambda: (3, SUBCMD)),
    ("Delay", lambda: (3, 65535, 17)),
    ("SendToFixedXYZ", lambda: (3, 18)),
]


@pytest.mark.parametrize("method,make_args", FAST_CALLS, ids=[c[0] for c in FAST_CALLS])
def test_common_call_sends_what_the_dispatcher_sends(bus, peer, method, make_args):
    slow = SubVartel()
    assert slow.Open() == 0
    try:
        assert getattr(bus, method)(*make_args()) == 0
        fast_frame = peer.recv()
        assert getattr(slow, method)(*make_args()) == 0
        assert peer.recv() == fast_frame
        assert getattr(Vartel, method)(bus, *make_args()) == 0  # unbound: same entry
        assert peer.recv() == fast_frame
    finally:
        slow.Close()
    assert fast_frame is not None


@pytest.mark.parametrize("call,same_as", [
    # ints where floats go, 0/1 for bools: converted by pybind11, same frame
    (lambda b: b.StepperMove(3, 1, 10, 5, 2, RELATIVE, 1, 7),
     lambda b: b.StepperMove(3, 1, 10.0, 5.0, 2.0, RELATIVE, True, 7)),
    (lambda b: b.SendMessage(msg=stepper_status(1.0, 2), dst_id=3),
     lambda b: b.SendMessage(stepper_status(1.0, 2), 3)),
    (lambda b: b.GPIOWrite(3, 0, 5, state=False, uuid=1),
     lambda b: b.GPIOWrite(3, 0, 5, False, 1)),
], ids=["int-for-float", "keywords", "some-keywords"])
def test_other_calls_still_convert(bus, peer, call, same_as):
    assert call(bus) == 0
    first = peer.recv()
    assert same_as(bus) == 0
    assert peer.recv() == first


def test_errors_are_the_dispatchers():
    bus = Vartel()
    with pytest.raises(TypeError, match=r"^SendMessage\(\): incompatible function arguments"):
        bus.SendMessage(VartelMsg(), 65536)
    with pytest.raises(TypeError, match=r"^EStop\(\): incompatible function arguments"):
        bus.EStop(active=True)
    with pytest.raises(TypeError, match=r"^Heartbeat\(\): incompatible function arguments"):
        bus.Heartbeat(1)
    assert vavazuve.Vartel.SendMessage.__doc__ == (
        "SendMessage(self: vavazuve.Vartel, msg: vartel_msg_t, dst_id: int) -> int\n")


def test_receiving_through_either_entry_gives_the_same_records(bus, sender):
    slow = SubVartel()
    assert slow.Open() == 0
    try:
        for i in range(3):
            assert sender.SendMessage(stepper_status(i + 0.25, 40 + i), 6) == 0
        fast = bus.ReceiveMessages(2, 2000) + [bus.ReceiveMessage()]
        dispatched = slow.ReceiveMessages(2, 2000) + [slow.ReceiveMessage()]
    finally:
        slow.Close()

    def record(m):  # index is each call's own steady-clock mapping
        raw = bytes(memoryview(m))
        return raw[:10] + raw[18:]
    assert [type(m) for m in fast + dispatched] == [VartelMsg] * 6
    assert [record(m) for m in fast] == [record(m) for m in dispatched]
