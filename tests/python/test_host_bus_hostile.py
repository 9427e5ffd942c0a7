"""The python-can adapter's reader (Host(bus=...)) against a bus that
misbehaves: every malformed message it delivers is counted and skipped
(the reader goes on: the next good frame arrives), and every exception of
its recv and every object that is not a message at all ends the host with a
failure that every wait sees at once. The reader thread never just dies.
A fake bus object; no CAN needed."""
import errno
import logging
import threading
import time

import pytest

import vartel
from conftest import bus_reader_threads, wait_for, waiting_in
from vartel import protocol

try:
    import can
except Exception as e:  # noqa: BLE001 - Debian's python-can 4.1 fails on 3.13 with TypeError
    pytest.skip("python-can cannot be imported here: %s" % e, allow_module_level=True)

GOOD_ID, GOOD_DATA = protocol.encode(protocol.message_from_fields("STATUS"), 3)


def good(**fields):
    """A message of the good frame (node 3's STATUS), with `fields` changed
    after it was made (python-can checks nothing by default)."""
    msg = can.Message(arbitration_id=GOOD_ID, data=GOOD_DATA, is_fd=True, is_extended_id=False,
                      timestamp=time.time())
    for name, value in fields.items():
        setattr(msg, name, value)
    return msg


class ScriptedBus:
    """recv gives the items of `script` in order once `go` is set (a
    BaseException item is raised), then nothing; send takes anything."""

    channel_info = "scripted"

    def __init__(self, script):
        self.script = list(script)
        self.go = threading.Event()

    def send(self, msg, timeout=None):
        pass

    def recv(self, timeout=None):
        if not self.go.wait(timeout) or not self.script:
            time.sleep(timeout or 0)  # a bus's recv: nothing came within its timeout
            return None
        item = self.script.pop(0)
        if isinstance(item, BaseException):
            raise item
        return item


# Skipped: a frame that no bus could have read; taken as it is, it would be
# a wrong answer (another identifier, a stamp outside every window).
MALFORMED = [
    ("timestamp-inf", {"timestamp": float("inf")}, "timestamp"),
    ("timestamp-1e12", {"timestamp": 1e12}, "timestamp"),
    ("timestamp-nan", {"timestamp": float("nan")}, "timestamp"),
    ("timestamp-negative", {"timestamp": -5.0}, "timestamp"),
    ("timestamp-str", {"timestamp": "now"}, "timestamp"),
    ("data-none", {"data": None}, "data is a NoneType"),
    ("data-str", {"data": "0102"}, "data is a str"),
    ("data-int", {"data": 3}, "data is a int"),
    ("data-65-fd", {"data": bytes(65)}, "65 data bytes"),
    ("data-9-classic", {"data": bytes(9), "is_fd": False}, "9 data bytes"),
    ("id-none", {"arbitration_id": None}, "identifier None"),
    ("id-str", {"arbitration_id": "0x61"}, "identifier '0x61'"),
    ("id-negative", {"arbitration_id": -1}, "identifier"),
    ("id-standard-12-bits", {"arbitration_id": 0x800}, "out of range"),
    ("id-extended-30-bits", {"arbitration_id": 1 << 29, "is_extended_id": True}, "out of range"),
]


@pytest.mark.parametrize("fields, reason", [(f, r) for _, f, r in MALFORMED],
                         ids=[name for name, _, _ in MALFORMED])
def test_a_malformed_message_is_counted_and_skipped(fields, reason, caplog):
    bus = ScriptedBus([good(**fields), good()])
    with caplog.at_level(logging.WARNING, logger="vartel"), \
            vartel.Host(bus=bus, timeout=30.0) as host:
        bus.go.set()
        msg = host.receive(30.0)
        assert msg is not None and msg.dst_id == 3  # the good frame after it
        assert host.receive(0) is None  # and nothing else
        assert host.failure == 0 and not host.closed and bus_reader_threads()
        assert host.bus_skipped == 1
        assert host.stats.received == 1
    warned = [r.getMessage() for r in caplog.records if r.name == "vartel"]
    assert len(warned) == 1 and "skipped (1 so far)" in warned[0] and reason in warned[0], warned


def test_skips_are_all_counted_and_logged_sparsely(caplog):
    bus = ScriptedBus([good(timestamp=float("inf"))] * 120 + [good()])
    with caplog.at_level(logging.WARNING, logger="vartel"), vartel.Host(bus=bus) as host:
        bus.go.set()
        assert host.receive(30.0) is not None
        assert host.bus_skipped == 120
    warned = [r.getMessage() for r in caplog.records if r.name == "vartel"]
    assert [w.split("(")[1].split()[0] for w in warned] == ["1", "10", "100"], warned


# The host stops: the bus itself failed or broke its contract.
FAILURES = [
    ("KeyboardInterrupt", KeyboardInterrupt(), errno.EIO),
    ("SystemExit", SystemExit(3), errno.EIO),
    ("GeneratorExit", GeneratorExit(), errno.EIO),
    ("ValueError", ValueError("bad state"), errno.EIO),
    ("MemoryError", MemoryError(), errno.EIO),
    ("CanError-errno", can.CanOperationError("gone", error_code=errno.ENODEV), errno.ENODEV),
    ("OSError", OSError(errno.ENETDOWN, "down"), errno.ENETDOWN),
    ("a-str", "(1.0) can0 123#00", errno.EBADMSG),
    ("an-int", 42, errno.EBADMSG),
    ("a-tuple", (GOOD_ID, GOOD_DATA), errno.EBADMSG),
]


@pytest.mark.parametrize("item, code", [(i, c) for _, i, c in FAILURES],
                         ids=[name for name, _, _ in FAILURES])
def test_an_exception_or_a_non_message_fails_every_wait(item, code, caplog, threads):
    bus = ScriptedBus([item, good()])
    with caplog.at_level(logging.ERROR, logger="vartel"), \
            vartel.Host(bus=bus, timeout=30.0) as host:
        waiters = [threads.start(call) for call in (
            lambda: host.receive(None), lambda: host.node(1).delay(1),
            lambda: host.subscribe().receive(None))]
        wait_for(lambda: host.stats.sent >= 1, 30, "the request sent")
        # (the fault shows either way; more surely with every wait under way)
        wait_for(lambda: waiting_in(waiters[0], "receive") and waiting_in(waiters[2], "receive"),
                 30, "both receives in their waits")
        bus.go.set()
        outcomes = [w.exception(30) for w in waiters]
        assert [e.errno if isinstance(e, vartel.BusError) else e for e in outcomes] == [code] * 3
        assert host.failure == code
        with pytest.raises(vartel.BusError):
            host.receive(None)
        wait_for(lambda: not bus_reader_threads(), 30, "end of the reader thread")
        assert len(bus.script) == 1  # nothing read after the failure
    errors = [r.getMessage() for r in caplog.records if r.name == "vartel"]
    assert len(errors) == 1 and "the host stops" in errors[0], errors
