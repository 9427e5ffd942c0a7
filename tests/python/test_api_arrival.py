"""Outcomes of motion commands: Node.wait_arrived counts only status frames
received after the command's ACK that belong to that motion."""
import pytest

import vavazuve as vz
import vartel
from conftest import Sim, require_can

T = vz.VartelCmdType
HOMED = 2


@pytest.fixture
def host():
    require_can()
    sim = Sim("--nodes", "1-4", "--sensors-off")
    try:
        with vartel.Host("can0", timeout=5.0) as h:
            yield h
    finally:
        sim.stop()


def rests_after(host, node, ack):
    """STEPPER_STATUS frames at rest received after `ack`, in order (the
    backlog keeps them: wait_arrived takes nothing)."""
    return [m for m in host.messages(0, types=[T.STEPPER_STATUS], nodes=[node])
            if m.index > ack.index and m.stepper_status.status == 0]


def test_the_move_after_homing_is_waited_for_not_the_homing(host):
    n = host.node(1)
    n.stepper_home(0)
    ack = n.stepper_move(0, 0.25, 20.0, 200.0)
    got = n.wait_arrived(0, 30.0)
    s = got.stepper_status
    assert (s.status, s.send_position, s.position) == (0, 0.25, 0.25)
    assert got.index > ack.index
    # The homing's own arrival usually comes after the move's ACK too, and a
    # wait for the first rest after the ACK would return it. (A slow client
    # sends the move after the homing has ended: then there is no such frame.)
    rests = rests_after(host, 1, ack)
    assert all(r.stepper_status.homing_status == HOMED for r in rests)
    assert [r.stepper_status.send_position for r in rests][-1] == 0.25
    assert set(r.stepper_status.send_position for r in rests[:-1]) <= {0.0}
    assert rests[-1].index == got.index


@pytest.mark.parametrize("first, second, target", [
    ((0.5, vz.ABSOLUTE), (0.25, vz.RELATIVE), 0.75),   # relative: after motion is seen
    ((0.5, vz.ABSOLUTE), (0.5, vz.ABSOLUTE), 0.5),     # no motion: one frame only
    ((0.5, vz.ABSOLUTE), (0.0, vz.RELATIVE), 0.5),     # relative by nothing
])
def test_a_later_move_is_told_from_the_arrival_before_it(host, first, second, target):
    n = host.node(2)
    n.stepper_move(0, first[0], 20.0, 200.0, first[1])
    n.wait_arrived(0, 30.0)
    n.stepper_move(0, second[0], 20.0, 200.0, second[1])
    got = n.wait_arrived(0, 30.0)
    assert got.stepper_status.send_position == pytest.approx(target)
    assert got.stepper_status.status == 0


def test_servo_arrival(host):
    n = host.node(3)
    n.servo_attach(1)
    n.servo_move(1, 45.0, 360.0, 3600.0)
    got = n.wait_arrived(1, 30.0, servo=True)
    assert got.type == T.SERVO_STATUS
    assert (got.servo_status.status, got.servo_status.position) == (1, 45.0)


def test_an_emergency_stop_raises_stopped_and_a_slow_move_not_arrived(host):
    n = host.node(4)
    n.stepper_move(2, 50.0, 1.0, 10.0)
    with pytest.raises(vartel.NotArrived) as late:
        n.wait_arrived(2, 0.3)
    assert isinstance(late.value, TimeoutError)
    host.estop()
    try:
        with pytest.raises(vartel.Stopped) as info:
            n.wait_arrived(2, 30.0)
        assert info.value.status.stepper_status.status == 3
    finally:
        host.estop(False)


def test_arrival_is_found_when_someone_else_took_the_ack_from_the_backlog(host):
    n = host.node(3)
    n.stepper_move(0, 1.0, 4.0, 40.0)
    taken = list(host.messages(0))  # another reader drains the backlog, the ACK with it
    assert any(m.type == T.ACKNOWLEDGE for m in taken)
    got = n.wait_arrived(0, 30.0)
    assert (got.stepper_status.status, got.stepper_status.send_position) == (0, 1.0)
