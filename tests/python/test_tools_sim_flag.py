"""The live commands on simulated nodes in their own process (`--sim NODES`,
`--sim-args`): no CAN needed. Each runs `python -m vartel` as a user would."""
import os
import subprocess
import sys

import pytest


def vartel(*args, timeout=60):
    proc = subprocess.run([sys.executable, "-m", "vartel", *args], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=timeout, universal_newlines=True,
                          env=dict(os.environ))
    return proc.returncode, proc.stdout, proc.stderr


def test_scan_lists_the_simulated_nodes_and_the_faults_apply():
    rc, out, err = vartel("scan", "--sim", "1-4", "--sim-args=--silent 3")
    assert rc == 0, err
    assert [line.split()[0] for line in out.splitlines()] == ["1", "2", "4"]
    assert "3 nodes answered" in err


def test_record_then_decode_a_simulated_run(tmp_path):
    log = tmp_path / "run.log"
    rc, _, err = vartel("record", "--sim", "1-2", "--sim-args=--pressure-ms 50",
                        "-o", str(log), "--seconds", "0.5")
    assert rc == 0, err
    rc, out, err = vartel("decode", str(log))
    assert rc == 0, err
    lines = [line for line in out.splitlines() if "PRESSURE_READ" in line]
    assert len(lines) >= 8 and {line.split()[2] for line in lines} >= {"1", "2"}, out


def test_dump_counts_and_replay_reaches_the_nodes(tmp_path):
    rc, out, err = vartel("dump", "--sim", "1", "--sim-args=--load-cell-ms 20", "--count", "5",
                          "--types", "LOAD_CELL_READ")
    assert rc == 0, err
    assert len(out.splitlines()) == 5 and "LOAD_CELL_READ" in out
    log = tmp_path / "cmds.log"
    log.write_text("(1.000000) can0 023#\n(1.010000) can0 023#\n")  # two HEARTBEATs to node 3
    rc, _, err = vartel("replay", "--sim", "3", str(log))
    assert rc == 0, err


def test_flash_with_a_refused_block(tmp_path):
    raw, image = tmp_path / "fw.bin", tmp_path / "fw.img"
    raw.write_bytes(bytes(range(256)) * 4)
    assert vartel("image", "--version", "2.0.0", "-o", str(image), str(raw))[0] == 0
    rc, out, err = vartel("flash", "--sim", "2", "--sim-args=--nack-block 3", "--node", "2",
                          "--version", "2.0.0", str(image))
    assert rc == 0, out + err
    assert "2.0.0" in out + err


@pytest.mark.parametrize("args, error", [
    (["scan", "--sim", "1", "--interface", "virtual"], "--sim and --interface"),
    (["scan", "--sim", "1", "--sim-args=--drop-in 7"], "--sim: --drop-in: a share is 0..1"),
    (["scan", "--sim", "40"], "--sim: node id: '40' is not a number in 0..30"),
])
def test_bad_sim_options_are_usage_errors(args, error):
    rc, _, err = vartel(*args)
    assert rc != 0 and error in err, err
