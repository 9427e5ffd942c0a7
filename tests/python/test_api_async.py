"""Awaitable commands (vartel.aio) against the simulator on can0: several
nodes at once, cancellation that leaves nothing behind, the emergency stop
released on every way out, and waiting for arrivals."""
import asyncio

import pytest

import vavazuve as vz
import vartel
from conftest import Sim, require_can
from vartel import _native, aio

T = vz.VartelCmdType
ERR_ESTOP = 2
SILENT = 9


@pytest.fixture
def sim():
    require_can()
    s = Sim("--nodes", "1-4,%d" % SILENT, "--sensors-off", "--silent", str(SILENT))
    yield s
    s.stop()


@pytest.fixture
def host(sim):
    # Answers are awaited generously: the sanitizer build in the emulated VM
    # on a busy machine is slow; a request meant to go unanswered names its
    # own timeout.
    with vartel.Host("can0", timeout=30.0) as h:
        yield h


def run(coro, timeout=600.0):
    async def bounded():
        return await asyncio.wait_for(coro, timeout)
    return asyncio.run(bounded())


async def until(condition, timeout=30.0):
    """Waits (yielding to the loop) until condition() holds."""
    loop = asyncio.get_running_loop()
    deadline = loop.time() + timeout
    while not condition():
        assert loop.time() < deadline, "condition not met in time"
        await asyncio.sleep(0.01)


def test_two_nodes_driven_concurrently_and_one_cancelled_mid_request(host):
    ahost = aio.AsyncHost(host)

    async def main():
        n1, n2, silent = ahost.node(1), ahost.node(2), ahost.node(SILENT)
        acks = await asyncio.gather(
            n1.stepper_move(0, 0.5, 20.0, 200.0), n2.stepper_move(1, -0.5, 20.0, 200.0),
            n1.tone_write(0, 440, 0), n2.rgb_led_write(1, 2, 3),
            *(n.delay(1) for n in (n1, n2) for _ in range(5)))
        assert [(a.type, a.dst_id, a.ack.error) for a in acks[:2]] == [
            (T.ACKNOWLEDGE, 1, 0), (T.ACKNOWLEDGE, 2, 0)]
        assert all(a.ack.error == 0 for a in acks)
        assert len({(a.dst_id, a.uuid) for a in acks}) == len(acks)  # a tag each
        arrived = await asyncio.gather(n1.wait_arrived(0, 30.0), n2.wait_arrived(1, 30.0))
        assert [m.stepper_status.send_position for m in arrived] == [0.5, -0.5]

        # A request to a node that never answers, cancelled while it waits.
        task = asyncio.ensure_future(silent.stepper_move(0, 1.0, 1.0, 1.0, timeout=60.0))
        await until(lambda: ahost.pending == 1)
        assert _native.tags_in_flight(host._conn, SILENT) == 1
        other = asyncio.ensure_future(n1.heartbeat())
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        # The consumer is gone; the unanswered tag is held for a while, so
        # that a late answer cannot meet a new request carrying it.
        assert _native.tags_in_flight(host._conn, SILENT) == 1
        assert (await other).type == T.STATUS  # the others go on
        assert ahost.pending == 0

    run(main())


def test_a_refusal_ends_only_its_own_request(host):
    ahost = aio.AsyncHost(host)

    async def main():
        n3 = ahost.node(3)
        results = await asyncio.gather(n3.servo_move(0, 10.0, 10.0, 10.0), n3.heartbeat(),
                                       return_exceptions=True)
        assert isinstance(results[0], vartel.Refused) and results[0].code == 3
        assert results[1].type == T.STATUS
        with pytest.raises(vartel.NoAnswer):
            await ahost.node(SILENT).delay(1, timeout=0.2, resends=1)
        assert ahost.pending == 0
        found = await ahost.heartbeat(2.0)
        assert sorted(found) == [1, 2, 3, 4]
        assert all(m.type == T.STATUS and m.dst_id == n for n, m in found.items())

    run(main())


def test_the_emergency_stop_is_released_when_its_task_is_cancelled(host):
    ahost = aio.AsyncHost(host)

    async def main():
        n4 = ahost.node(4)
        held = asyncio.Event()

        async def operator():
            async with aio.estop_held(ahost):
                held.set()
                await asyncio.sleep(3600)

        task = asyncio.ensure_future(operator())
        await held.wait()
        status = await n4.heartbeat()  # answered after the stop: frames keep their order
        assert status.status.estop_active == 1
        with pytest.raises(vartel.Refused) as info:
            await n4.stepper_move(0, 0.1, 1.0, 1.0)
        assert info.value.code == ERR_ESTOP
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        assert (await n4.heartbeat()).status.estop_active == 0
        assert (await n4.stepper_move(0, 0.1, 20.0, 200.0)).ack.error == 0

    run(main())


def test_a_closed_host_ends_the_awaited_request(sim):
    h = vartel.Host("can0", timeout=60.0)
    ahost = aio.AsyncHost(h)

    async def main():
        task = asyncio.ensure_future(ahost.node(SILENT).delay(1))
        await until(lambda: ahost.pending == 1)
        h.close()
        with pytest.raises(vartel.Closed):
            await task
        assert ahost.pending == 0

    run(main())
