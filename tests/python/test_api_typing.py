"""The typed surface: mypy --strict accepts correct use of vartel and flags
wrong calls; signatures, docstrings and to_dict carry the units."""
import inspect
import os
import subprocess
import sys
import textwrap

import pytest

import vartel
from vartel import checks, protocol

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

GOOD = """
import asyncio
import vartel
from vavazuve import ABSOLUTE, VartelMsg


def drive(host: vartel.Host) -> float:
    node = host.node(3)
    ack: VartelMsg = node.stepper_move(0, 1.0, 2.0, 4.0, ABSOLUTE, save=True, timeout=0.5)
    assert ack.ack.error == 0
    return node.wait_arrived(0, 10.0).stepper_status.position


async def drive_async(host: vartel.AsyncHost) -> int:
    async with vartel.estop_held(host):
        pass
    acks = await asyncio.gather(host.node(1).delay(5), host.node(2).tone_write(0, 440, 10))
    return acks[0].uuid + len(vartel.to_dict(acks[1], units=True))
"""

# Each line marked "# E" must get an error, and no other line may.
BAD = """
import vartel


def drive(host: vartel.Host) -> None:
    node = host.node(3)
    node.stepper_move("zero", None, [], {})  # E
    status = node.wait_arrived(0)
    status.stepper_status.positon  # E
    n: int = node.heartbeat()  # E
    node.tone_write(0, 440, 10, timeout="soon")  # E


async def drive_async(host: vartel.AsyncHost) -> None:
    pending = host.node(1).delay(5)
    pending.ack  # E
    (await pending).ack.error.upper()  # E
"""


def mypy_python():
    """An interpreter that runs mypy: this one, else Debian's python3 (the
    check is static: it reads the sources, whatever runs it)."""
    for py in (sys.executable, "/usr/bin/python3"):
        if os.path.exists(py) and subprocess.run(
                [py, "-c", "import mypy.api"], stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL).returncode == 0:
            return py
    pytest.skip("mypy is not installed (Debian: python3-mypy)")


def run_mypy(tmp_path, files):
    python = mypy_python()
    paths = []
    for name, text in files.items():
        path = tmp_path / name
        path.write_text(textwrap.dedent(text))
        paths.append(str(path))
    env = dict(os.environ, MYPYPATH=os.path.join(ROOT, "python"))
    proc = subprocess.run(
        [python, "-m", "mypy", "--strict", "--python-version", "3.8",
         "--no-incremental", "--cache-dir", os.devnull, "--show-error-codes",
         "--config-file", os.path.join(ROOT, "pyproject.toml")] + paths,
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True, env=env,
        cwd=str(tmp_path), timeout=600)
    return proc


def test_mypy_accepts_correct_use_and_flags_each_wrong_call(tmp_path):
    proc = run_mypy(tmp_path, {"good.py": GOOD, "bad.py": BAD})
    flagged = set()
    for line in proc.stdout.splitlines():
        if ": error:" in line:
            name, lineno = line.split(":")[:2]
            flagged.add((os.path.basename(name), int(lineno)))
    marked = {("bad.py", i + 1) for i, text in enumerate(textwrap.dedent(BAD).splitlines())
              if text.endswith("# E")}
    assert flagged == marked, proc.stdout


def test_signatures_are_annotated_and_docstrings_name_the_units():
    for method in checks.METHODS:
        fn = getattr(vartel.Node, method)
        sig = inspect.signature(fn)
        assert sig.return_annotation is not inspect.Signature.empty, method
        doc = inspect.getdoc(fn)
        assert doc and not doc.startswith("#"), method
        for p in checks.signature(method).params:
            assert sig.parameters[p.name].annotation is not inspect.Signature.empty
            if p.unit:
                assert p.unit in doc, (method, p.name, p.unit)


def test_every_unit_names_a_field_of_its_command():
    for command, table in protocol.UNITS.items():
        record = protocol.BY_NAME[command].record
        for path in table:
            checks._field(record, path)  # KeyError if the table has no such field


@pytest.mark.parametrize("command, values, expected", [
    ("TEMP_HUM_READ", {"temperature": 2370, "humidity": 4500},
     {"temperature": "0.01 degC", "humidity": "0.01 %RH"}),
    ("STEPPER_STATUS", {"position": 1.5}, {"position": "rev", "send_position": "rev"}),
    ("SERVO_STATUS", {"position": 90.0}, {"position": "deg"}),
    ("GPIO_READ", {"state": 5}, {}),
])
def test_to_dict_carries_units_when_asked(command, values, expected):
    msg = protocol.message_from_fields(command, node=2, **values)
    plain = vartel.to_dict(msg)
    assert "units" not in plain
    d = vartel.to_dict(msg, units=True)
    assert d["units"] == expected
    assert {k: v for k, v in d.items() if k != "units"} == plain


def test_nested_units_follow_the_variant_shown():
    msg = protocol.message_from_fields("CFG_RESPONSE", node=1)
    units = vartel.to_dict(msg, units=True)["units"]  # type 0: the stepper variant
    assert units["stepper.motor_max_velocity"] == "rev/s"
    assert not any(k.startswith("servo.") for k in units)
