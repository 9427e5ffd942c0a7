"""The messages the host layer hands out: vartel._native.Message, a VartelMsg
in every respect but its repr, from every path (requests and refusals,
receive, subscriptions, wait_for, aiter, decode); the repr's text; plain
dicts from to_dict; vavazuve's own records unchanged."""
import asyncio
import copy
import gc
import os
import pickle
import threading

import pytest

import vavazuve as vz
import vartel
from conftest import Worker, needs_shortcut
from vartel import _native, protocol

T = vz.VartelCmdType
Message = _native.Message

try:
    import can
except Exception as e:  # noqa: BLE001 - python-can fails to import in many ways
    can = None
    CAN_MISSING = str(e)


def frame(command, node, tag=0, **fields):
    return protocol.encode(protocol.message_from_fields(command, node=node, tag=tag, **fields),
                           node)


STATUS_FIELDS = dict(motor_id=0, status=1, homing_status=2, position=2.9, send_position=4.0)


class Node:
    """Node 1 on its own virtual bus: answers every tagged command with an
    ACKNOWLEDGE of its tag (a TONE with code 7), and sends one STEPPER_STATUS
    whenever `status()` is called."""

    def __init__(self, bus):
        self.bus = bus
        self.stop = threading.Event()
        self.worker = Worker(self.run, name="node")

    def send(self, can_id, data):
        self.bus.send(can.Message(arbitration_id=can_id, data=data, is_fd=True,
                                  is_extended_id=False))

    def status(self):
        self.send(*frame("STEPPER_STATUS", 1, **STATUS_FIELDS))

    def run(self):
        while not self.stop.is_set():
            m = self.bus.recv(0.05)
            if m is None:
                continue
            cmd = vartel.decode(m.arbitration_id, m.data)
            if protocol.command_of(cmd).tagged:
                self.send(*frame("ACKNOWLEDGE", 1, tag=cmd.uuid,
                                 error=7 if cmd.type == T.TONE else 0))

    def close(self):
        self.stop.set()
        self.worker.result(30)


@pytest.fixture
def virtual():
    """(host over a virtual bus, the node on another bus of its channel)."""
    if can is None:
        pytest.skip("python-can cannot be imported here: %s" % CAN_MISSING)
    channel = "vartel-msg-%d-%d" % (os.getpid(), id(object()))
    theirs = can.Bus(interface="virtual", channel=channel)
    ours = can.Bus(interface="virtual", channel=channel)
    node = Node(theirs)
    host = vartel.Host(bus=ours, timeout=5.0)
    yield host, node
    host.close()
    node.close()
    ours.shutdown()
    theirs.shutdown()


def assert_message(m, command):
    assert type(m) is Message and isinstance(m, vz.VartelMsg)
    assert m.type == getattr(T, command)
    assert repr(m).startswith("<%s node=1 " % command)


def test_every_path_hands_out_messages(virtual):
    host, node = virtual
    assert_message(host.node(1).delay(5), "ACKNOWLEDGE")
    with pytest.raises(vartel.Refused) as refused:
        host.node(1).tone_write(0, 440, 10)
    assert_message(refused.value.reply, "ACKNOWLEDGE")
    assert "error='no such instance'" in repr(refused.value.reply)
    with host.subscribe(types=["STEPPER_STATUS"]) as sub:
        node.status()
        assert_message(sub.receive(5.0), "STEPPER_STATUS")
        node.status()
        batch = sub.receive_batch(10, 5.0)
        assert len(batch) == 1
        assert_message(batch[0], "STEPPER_STATUS")
    assert_message(host.wait_for(lambda m: m.type == T.STEPPER_STATUS, 5.0), "STEPPER_STATUS")
    assert_message(host.receive(5.0, types=["STEPPER_STATUS"]), "STEPPER_STATUS")

    async def through_asyncio():
        ahost = vartel.AsyncHost(host)
        ack = await ahost.node(1).delay(5)
        async for m in ahost.aiter(types=["STEPPER_STATUS"]):
            return ack, m
        raise AssertionError("aiter ended")

    loop = asyncio.new_event_loop()
    try:
        task = loop.create_task(through_asyncio())
        loop.call_later(0.2, node.status)
        ack, status = loop.run_until_complete(asyncio.wait_for(task, 10.0))
    finally:
        loop.close()
    assert_message(ack, "ACKNOWLEDGE")
    assert_message(status, "STEPPER_STATUS")
    assert_message(vartel.decode(*frame("STEPPER_STATUS", 1)), "STEPPER_STATUS")


def test_a_message_is_a_vartel_msg_in_every_other_respect():
    m = vartel.decode(*frame("STEPPER_STATUS", 1, **STATUS_FIELDS))
    plain = vz.VartelMsg()
    memoryview(plain)[:] = bytes(m)
    assert bytes(plain) == bytes(m) and m.stepper_status.send_position == 4.0
    assert m == m and m != plain and m != vartel.decode(*frame("STEPPER_STATUS", 1,
                                                               **STATUS_FIELDS))
    assert hash(m) != hash(plain)
    view = vartel.decode(*frame("STEPPER_STATUS", 1, **STATUS_FIELDS)).stepper_status
    gc.collect()
    assert view.send_position == 4.0  # a view keeps its message alive
    m.stepper_status.position = 1.5  # views write into the message
    assert vartel.decode(*vartel.encode(m, 1)).stepper_status.position == 1.5
    assert vz.Vartel().SendMessage(m, 1) == -9  # taken where a VartelMsg is (no socket)
    for obj in (plain, m):         # neither pickles nor copies
        with pytest.raises(TypeError):
            pickle.dumps(obj)
        with pytest.raises(TypeError):
            copy.copy(obj)
    with pytest.raises(AttributeError):
        m.note = "no instance dictionary"
    assert "__repr__" not in vars(vz.VartelMsg)  # vavazuve's record keeps no repr
    assert repr(plain).startswith("<vavazuve.VartelMsg object at 0x")
    assert Message.__module__ == "vartel._native" and Message.__mro__[1] is vz.VartelMsg


@needs_shortcut("record_room")
def test_messages_live_in_their_objects_room():
    # A Message holds its record inside its object as a VartelMsg does: no
    # allocation beyond the object per received frame.
    assert _native.shortcuts()["record_room"]
    assert Message.__basicsize__ == vz.VartelMsg.__basicsize__


# (command, fields, text the repr must hold).
REPRS = [
    ("STEPPER_STATUS", STATUS_FIELDS,
     "<STEPPER_STATUS node=1 motor_id=0 status=moving homing_status=homed limit_switch=0 "
     "position=2.9 send_position=4>"),
    ("ACKNOWLEDGE", dict(error=3), "<ACKNOWLEDGE node=1 tag=7 error='servo detached'>"),
    ("ACKNOWLEDGE", dict(error=200), "<ACKNOWLEDGE node=1 tag=7 error=200>"),  # unnamed code
    ("STATUS", dict(stepper_status1=2, servo_status0=1), "stepper_status1=homing "),
    ("SERVO_STATUS", dict(status=3), "status=stopped"),
    ("BOOTLOADER_DATA", dict(data=bytes(range(64))),
     "<BOOTLOADER_DATA node=1 data=000102030405060708090a0b0c0d0e0f...>"),
    ("STEPPER_MOVE", dict(abs_or_rel="RELATIVE", position=-0.25),
     "<STEPPER_MOVE node=1 tag=7 motor_id=0 save=False abs_or_rel=RELATIVE position=-0.25 "),
    ("CFG_RESPONSE", dict(), "tag=7 type=STEPPER stepper={motor_id=0 "),
]


@pytest.mark.parametrize("command,fields,text", REPRS, ids=["%s-%d" % (r[0], i)
                                                            for i, r in enumerate(REPRS)])
def test_repr_names_command_node_tag_and_fields(command, fields, text):
    m = vartel.decode(*frame(command, 1, tag=7, **fields))
    assert text in repr(m)
    assert repr(m).endswith(">")


def test_to_dict_gives_plain_dicts_in_field_order():
    m = vartel.decode(*frame("CFG_RESPONSE", 2, tag=4))
    d = vartel.to_dict(m, units=True)
    assert type(d) is dict and type(d["stepper"]) is dict and type(d["units"]) is dict
    assert list(d)[:5] == ["timestamp_ns", "node", "command", "tag", "type"]
    assert list(d["stepper"])[:2] == ["motor_id", "flip_limit_orientation"]
    assert type(protocol.fields(m)) is dict
    assert type(protocol.flat(d)) is dict
