"""Subscriptions of a Host: a queue of its own for the received frames that
pass a filter (vartel.Subscription, made by Host.subscribe), the raw frame
record, and the batches of a subscription for an asyncio task.

Threads: a Subscription may be used from any thread; each frame goes to one
taker.
"""
from __future__ import annotations

import asyncio
import collections
from typing import Any, AsyncIterator, Iterator, List, Optional

from . import _native
from ._host_common import Nodes, Types, node_mask, raise_status, timeout_ns, type_mask
from .errors import BusError, Closed

# Pickled by its public name, vartel.host.RawFrame (as vartel.RawFrame).
RawFrame = collections.namedtuple("RawFrame", "timestamp_ns can_id flags data",
                                  module="vartel.host")
RawFrame.__doc__ = """A frame as the kernel gave it: arrival time (system
clock, ns), identifier with SocketCAN's flag bits, CAN FD flags (FDF,
vartel.wire.CANFD_FDF, set on FD frames) and the data bytes."""


Gaps = collections.namedtuple("Gaps", "count total_ns last_start_ns last_end_ns",
                              module="vartel.host")
Gaps.__doc__ = """The gaps a subscription lived through (a Host opened with
reconnect=True: the interface was down or away, and frames sent meanwhile
never reached the host): how many, their total length (ns, steady clock),
and the last one's start and end (system clock, ns since the epoch; 0
when there was none)."""


class Subscription:
    """A queue of its own for received frames that pass its filter.

    Frames arrive from the moment it is created; when the queue is full, new
    frames are dropped and counted (`dropped`, and the host's
    stats.dropped_queue). Iterating yields frames until the subscription or
    its host is closed. `fileno()` is readable while frames are queued."""

    def __init__(self, conn: _native.Connection, types: Types = None, nodes: Nodes = None,
                 raw: bool = False, queue_size: int = 65536) -> None:
        self._conn = conn
        self._raw = raw
        if isinstance(queue_size, bool) or not isinstance(queue_size, int) or queue_size < 1:
            raise ValueError("queue_size is an int >= 1, not %r" % (queue_size,))
        self._consumer = conn.subscribe(type_mask(types), node_mask(nodes), raw, queue_size)

    def receive(self, timeout: Optional[float] = None) -> Any:
        """The next frame (a VartelMsg, or a RawFrame for raw=True), or None
        when `timeout` seconds passed first (None: wait without limit)."""
        status, item = self._consumer.take(timeout_ns(timeout))
        if status == 0:
            return RawFrame(*item) if self._raw else item
        if status == _native.TIMED_OUT:
            return None
        raise_status(status, "receive")

    def receive_batch(self, max_frames: int = 1024,
                      timeout: Optional[float] = None) -> List[Any]:
        """Up to `max_frames` queued frames, waiting up to `timeout` for the
        first; [] on timeout."""
        status, items = self._consumer.take_batch(max_frames, timeout_ns(timeout))
        if status == 0:
            return [RawFrame(*i) for i in items] if self._raw else items
        if status == _native.TIMED_OUT:
            return []
        raise_status(status, "receive")

    def __iter__(self) -> Iterator[Any]:
        while True:
            try:
                batch = self.receive_batch(1024, None)
            except Closed:
                return
            yield from batch

    def fileno(self) -> int:
        fd = self._consumer.fileno()
        if fd < 0:
            raise BusError(-fd, "eventfd")
        return fd

    @property
    def dropped(self) -> int:
        return self._consumer.dropped

    @property
    def pending(self) -> int:
        return self._consumer.size

    @property
    def gaps(self) -> Gaps:
        """The gaps that ended while this subscription existed (Gaps); a
        Host without reconnect has none. A loop that wants to know of each
        compares `gaps.count` with the count it saw last."""
        return Gaps(*self._consumer.gaps)

    def close(self) -> None:
        self._conn.unsubscribe(self._consumer)

    def __enter__(self) -> Subscription:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


async def batches(sub: Subscription, deadline: Optional[float] = None) -> AsyncIterator[List[Any]]:
    """The frames of `sub` for an asyncio task, a non-empty batch at a time
    as they come, until `sub` (or its host) closes or the running loop's
    clock (loop.time()) reaches `deadline` (None: no limit). The loop
    watches the subscription's eventfd: no polling, no thread."""
    loop = asyncio.get_running_loop()
    ready = asyncio.Event()
    fd = sub.fileno()
    loop.add_reader(fd, ready.set)
    try:
        while True:
            sub._consumer.clear_event()
            try:
                batch = sub.receive_batch(1024, 0)
            except Closed:
                return
            if batch:
                yield batch
                if deadline is not None and loop.time() >= deadline:
                    return
                continue
            ready.clear()
            if deadline is None:
                await ready.wait()
                continue
            left = deadline - loop.time()
            if left <= 0:
                return
            try:
                await asyncio.wait_for(ready.wait(), left)
            except asyncio.TimeoutError:
                pass
    finally:
        loop.remove_reader(fd)
