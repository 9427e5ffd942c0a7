"""Awaitable commands for asyncio programs.

    async with vartel.aio.AsyncHost("can0") as host:
        n3, n4 = host.node(3), host.node(4)
        await asyncio.gather(n3.stepper_move(0, 2.0, 5.0, 20.0),
                             n4.stepper_move(0, 1.0, 5.0, 20.0))
        await n3.wait_arrived(0, timeout=10.0)

An AsyncHost wraps a `vartel.Host` (its own, or one it is given) and runs
every request on the host's engine without a thread: the request's answer
consumer and tag are set up natively (`_native.begin_request`), the event
loop watches the consumer's eventfd, and the task takes the answer when it
is readable. Arguments are checked when the command is called, before
anything is awaited (TypeError/ValueError; nothing sent).

Cancellation: a request cancelled while it waits removes its consumer and
frees its tag before the CancelledError leaves it; an answer that arrives
later is not queued anywhere. The command frame itself may already have
reached the node, which then carries it out: cancelling a move does not
stop the motor. For that, use `estop_held`, which releases the emergency
stop on every way out of its block, cancellation included.

Threads: an AsyncHost belongs to the event loop that uses it; its Host may
still be used from other threads at the same time.
"""
from __future__ import annotations

import asyncio
import errno as _errno
import functools
import threading
from types import TracebackType
from typing import Any, AsyncIterator, Awaitable, Optional, Set, Type, Union

from vavazuve import VartelCmdType, VartelMsg

from . import _native
from ._host_common import (INDEXED, REPLY_KINDS, HeartbeatAnswers, Nodes, Types, check_node,
                           check_open, check_refusal, command_name, connection_of, raise_status,
                           timeout_ns)
from ._subscription import batches
from .commands import BROADCAST, Motion, NodeCommands, last_motion, record_motion, wait_arrival
from .errors import BusError, NoAnswer
from .host import Host

__all__ = ["AsyncHost", "AsyncNode", "estop_held"]


class AsyncHost:
    """Awaitable requests on a Host. `AsyncHost("can0", **options)` opens
    a Host of its own (closed with the AsyncHost; no channel: the default
    channel, as Host()); `AsyncHost(host)` uses one that stays the
    caller's. `reconnect=True` is Host's: requests fail at once with
    BusError while the interface is away, `aiter` waits on."""

    def __init__(self, channel: Union[None, str, Host] = None, **options: Any) -> None:
        if isinstance(channel, Host):
            if options:
                raise TypeError("options are for a Host the AsyncHost opens itself")
            self.host, self._owned = channel, False
        else:
            self.host, self._owned = Host(channel, **options), True
        self._pending: Set[_native.PendingRequest] = set()

    def node(self, n: int) -> AsyncNode:
        """The awaitable commands of node `n` (0-31; 31 reaches every node)."""
        return AsyncNode(self, n)

    def estop(self, active: bool = True) -> None:
        """Emergency stop on every node (active=False releases it); just sent."""
        self.host.estop(active)

    async def heartbeat(self, timeout: float = 0.2) -> HeartbeatAnswers:
        """Host.heartbeat, awaited: sends a heartbeat to every node and
        returns {node: STATUS} of the nodes that answered within `timeout`
        seconds, a HeartbeatAnswers (every answer, and the ids that answered
        more than once, each logged as a warning)."""
        loop = asyncio.get_running_loop()
        found = HeartbeatAnswers()
        with self.host.subscribe(types=[VartelCmdType.STATUS]) as sub:
            self.host.send(_native.build_heartbeat(), BROADCAST)
            async for batch in batches(sub, loop.time() + timeout):
                for m in batch:
                    found.add(m)
        found.warn_duplicates()
        return found

    def close(self) -> None:
        """Closes the Host if this AsyncHost opened it."""
        if self._owned:
            self.host.close()

    async def __aenter__(self) -> AsyncHost:
        return self

    async def __aexit__(self, *exc: object) -> None:
        self.close()

    def __repr__(self) -> str:
        return "<vartel.aio.AsyncHost on %r>" % (self.host,)

    def aiter(self, types: Types = None, nodes: Nodes = None, *,
              queue_size: Optional[int] = None) -> AsyncIterator[VartelMsg]:
        """Host.aiter: the matching frames, from a subscription of their own."""
        return self.host.aiter(types, nodes, queue_size=queue_size)

    @property
    def pending(self) -> int:
        """Requests under way: each holds one answer consumer and a tag."""
        return len(self._pending)

    async def request(self, msg: VartelMsg, node: int, *, reply: str = "ack",
                      timeout: Optional[float] = None, resends: Optional[int] = None,
                      command: Optional[str] = None, answered: int = -1,
                      index: Optional[int] = None) -> VartelMsg:
        """Host.request, awaited: sends `msg` to `node` and returns the
        answer of kind `reply` ("ack", "cfg", "servo", "boot", "status").
        Raises Refused, NoAnswer (after 1 + `resends` tries of `timeout`
        seconds each), BusError or Closed like Host.request."""
        host = self.host
        # (the command's name is made only for an exception)
        try:
            types, tag_types, tagged = REPLY_KINDS[reply]
        except KeyError:
            raise ValueError("unknown reply kind %r" % (reply,)) from None
        timeout = host.timeout if timeout is None else timeout
        resends = host.resends if resends is None else resends
        wait_ns = timeout_ns(timeout)
        check_open(host)
        loop = asyncio.get_running_loop()
        index_types = INDEXED.get(reply, 0)
        if index_types and (isinstance(index, bool) or not isinstance(index, int)
                            or not 0 <= index < 256):
            raise ValueError("reply %r needs the motor index 0-255, not %r" % (reply, index))
        tag_deadline = None if timeout is None else loop.time() + timeout
        while True:
            status, pending = _native.begin_request(
                connection_of(host), msg, node, types, tag_types, answered, tagged, index_types,
                index if index_types and index is not None else 0, wait_ns)
            if status != -_errno.EAGAIN:
                break
            # Every tag of the node is taken: wait for one, as a blocking
            # request does, up to the timeout.
            await self._tag_free(node, tag_deadline, loop)
        if status != 0 or pending is None:
            raise_status(status, command or command_name(msg))
        self._pending.add(pending)
        try:
            fd = pending.fileno()
            if fd < 0:
                raise BusError(-fd, "eventfd")
            ready = asyncio.Event()
            loop.add_reader(fd, ready.set)
            try:
                for _ in range(resends + 1):
                    status = pending.send()
                    if status != 0:
                        raise_status(status, command or command_name(msg))
                    answer = await self._answer(pending, ready, timeout, loop)
                    if answer is not None:
                        check_refusal(answer, node, command, msg)
                        return answer
            finally:
                loop.remove_reader(fd)
        finally:
            pending.close()
            self._pending.discard(pending)
        raise NoAnswer(node, command or command_name(msg), timeout, resends + 1)

    async def _tag_free(self, node: int, deadline: Optional[float],
                        loop: asyncio.AbstractEventLoop) -> None:
        """Sleeps until a tag of `node` may be free: when the first hold
        ends, or a short while when every tag is in flight (it comes free
        when its request ends). BusError(EAGAIN) once `deadline` passed."""
        check_open(self.host)
        left = None if deadline is None else deadline - loop.time()
        if left is not None and left <= 0:
            raise BusError(_errno.EAGAIN, "no free tag for node %d" % node)
        free_in_ns = _native.tag_free_in_ns(connection_of(self.host), node)
        pause = 0.005 if free_in_ns < 0 else max(free_in_ns * 1e-9, 0.0)
        await asyncio.sleep(pause if left is None else min(pause, left))

    @staticmethod
    async def _answer(pending: _native.PendingRequest, ready: asyncio.Event, timeout: Optional[float],
                      loop: asyncio.AbstractEventLoop) -> Optional[VartelMsg]:
        """The answer of one try, or None when `timeout` seconds passed."""
        deadline = None if timeout is None else loop.time() + timeout
        while True:
            pending.clear_event()
            status, answer = pending.take()
            if status == 0 and answer is not None:
                return answer
            if status != _native.TIMED_OUT:
                raise_status(status, "request")
            ready.clear()
            if deadline is None:
                await ready.wait()
                continue
            left = deadline - loop.time()
            if left <= 0:
                return None
            try:
                await asyncio.wait_for(ready.wait(), left)
            except asyncio.TimeoutError:
                pass


class AsyncNode(NodeCommands[Awaitable[VartelMsg]]):
    """The commands of one node, each returning an awaitable of the answer
    that Node's would return. Arguments are checked at the call."""

    def __init__(self, host: AsyncHost, node: int) -> None:
        self.host, self.id = host, check_node(node)

    def __repr__(self) -> str:
        return "<vartel.aio.AsyncNode %d on %s>" % (self.id, self.host.host.channel)

    def _do(self, msg: VartelMsg, reply: str, timeout: Optional[float], resends: Optional[int],
            answered: int = -1, motion: Optional[Motion] = None,
            index: Optional[int] = None) -> Awaitable[VartelMsg]:
        return self._run(msg, reply, timeout, resends, answered, motion, index)

    async def _run(self, msg: VartelMsg, reply: str, timeout: Optional[float],
                   resends: Optional[int], answered: int,
                   motion: Optional[Motion], index: Optional[int]) -> VartelMsg:
        answer = await self.host.request(msg, self.id, reply=reply, timeout=timeout,
                                         resends=resends, answered=answered, index=index)
        if motion is not None:
            record_motion(self.host.host, answer, motion)
        return answer

    def _wait_arrived(self, kind: str, motor_id: int,
                      timeout: Optional[float]) -> Awaitable[VartelMsg]:
        motion = last_motion(self.host.host, self.id, kind, motor_id)
        return self._wait(motion, timeout)

    async def _wait(self, motion: Motion, timeout: Optional[float]) -> VartelMsg:
        # The backlog's wait blocks, so it runs on an executor thread that
        # looks at `cancel` at least every 0.1 s: a cancelled wait ends its
        # thread soon after. It holds no consumer of its own.
        cancel = threading.Event()
        loop = asyncio.get_running_loop()
        job = loop.run_in_executor(None, functools.partial(
            wait_arrival, self.host.host, self.id, motion, timeout, cancel))
        try:
            return await job
        except asyncio.CancelledError:
            cancel.set()
            raise


class estop_held:  # noqa: N801 - used like a function: `async with estop_held(host):`
    """Holds the emergency stop on every node (the broadcast node) for the
    length of a block and releases it on every way out: normal exit,
    exception, cancellation. Usable with `with` and `async with`; the release is sent
    at once, without an await, so a second cancellation cannot skip it.

        async with vartel.aio.estop_held(host):
            await operator_confirms()
    """

    def __init__(self, host: Union[Host, AsyncHost]) -> None:
        self.host = host.host if isinstance(host, AsyncHost) else host

    def __enter__(self) -> estop_held:
        self.host.estop(True)
        return self

    def __exit__(self, exc_type: Optional[Type[BaseException]],
                 exc: Optional[BaseException], tb: Optional[TracebackType]) -> None:
        if not self.host.closed:
            self.host.send(_native.build_estop(False), BROADCAST)

    async def __aenter__(self) -> estop_held:
        return self.__enter__()

    async def __aexit__(self, exc_type: Optional[Type[BaseException]],
                        exc: Optional[BaseException], tb: Optional[TracebackType]) -> None:
        self.__exit__(exc_type, exc, tb)
