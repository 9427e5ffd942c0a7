"""Testing your own machine routine against simulated nodes, the way a lab
would in CI: no CAN hardware, no vcan, no root. The `vartel` pytest plugin
(installed with the package) gives each test a fleet of vartel-sim's nodes
in this process (`vartel_fleet`) and a Host on it (`vartel_host`).

    pytest examples/test_machine_routine.py                 # in-process
    pytest examples/test_machine_routine.py --vartel-can    # vartel-sim on can0

Faults per test: `@pytest.mark.vartel_sim(...)` with vartel-sim's options
as keywords (silent=[3], drop_out=0.2, nack_block=4, ...).
"""
from typing import Any

import pytest
import vavazuve

import vartel
from vartel.pytest_plugin import Fleet

STEPPER = 0
HOMED, IDLE = 2, 0


# --- the routine under test (your code) ------------------------------------
def home_and_move(host: vartel.Host, node_id: int, target_rev: float) -> Any:
    """Homes stepper 0 of `node_id`, moves it to `target_rev` and returns the
    status frame of the arrival."""
    node = host.node(node_id)
    node.stepper_home(STEPPER)
    homed = node.wait_arrived(STEPPER, timeout=5.0)
    if homed.stepper_status.homing_status != HOMED:
        raise RuntimeError("node %d did not home" % node_id)
    node.stepper_move(STEPPER, target_rev, 5.0, 20.0)
    return node.wait_arrived(STEPPER, timeout=5.0)


# --- its tests ----------------------------------------------------------------
def test_home_then_move_arrives(vartel_host: vartel.Host) -> None:
    arrival = home_and_move(vartel_host, 1, 2.5)
    assert arrival.stepper_status.status == IDLE
    assert arrival.stepper_status.position == pytest.approx(2.5)


def test_a_detached_servo_refuses_the_move(vartel_host: vartel.Host) -> None:
    with pytest.raises(vartel.Refused) as refused:
        vartel_host.node(2).servo_move(0, 90.0, 120.0, 480.0)
    assert refused.value.code == 3  # servo detached
    vartel_host.node(2).servo_attach(0)
    vartel_host.node(2).servo_move(0, 90.0, 120.0, 480.0)  # accepted once attached


def test_moves_are_refused_under_the_emergency_stop(vartel_host: vartel.Host) -> None:
    with vartel.estop_held(vartel_host):
        with pytest.raises(vartel.Refused) as refused:
            home_and_move(vartel_host, 1, 1.0)
        assert refused.value.code == 2  # emergency stop active
    home_and_move(vartel_host, 1, 1.0)  # released: the routine runs again


@pytest.mark.vartel_sim(nodes="1-3", silent=[3])
def test_a_silent_node_is_reported_not_waited_for(vartel_fleet: Fleet) -> None:
    host = vartel_fleet.host(timeout=0.2)
    with pytest.raises(vartel.NoAnswer):
        home_and_move(host, 3, 1.0)
    assert sorted(host.heartbeat(timeout=0.2)) == [1, 2]
    home_and_move(host, 1, 1.0)  # the others work on


@pytest.mark.vartel_sim(nodes="1", drop_out=0.3, seed=7)
def test_reads_survive_lost_answers_with_resends(vartel_fleet: Fleet) -> None:
    host = vartel_fleet.host(timeout=0.05, resends=8)
    for _ in range(10):
        cfg = host.node(1).stepper_cfg_read(STEPPER).cfg_response.stepper
        assert cfg.microsteps == 16


def test_the_bootloader_reports_its_version(vartel_host: vartel.Host) -> None:
    answer = vartel_host.node(4).bootloader_command(
        vavazuve.VartelBootloaderCmd.SubCommand.VERSION)
    assert answer.type == vavazuve.BOOTLOADER_RESPONSE
