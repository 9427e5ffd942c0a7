"""The default channel (vartel.config), read as python-can reads its own:
the environment over the [default] section of its files, key by key, a
later file over an earlier one; and Host() opening it."""
import errno
import json

import pytest

import vartel
from vartel import config
from vartel.config import DefaultChannel

# (environment, files' [default] sections in python-can's order, expected)
CASES = {
    "nothing": ({}, [], DefaultChannel("socketcan", "can0", "default")),
    "a file": ({}, ["channel = can1"], DefaultChannel("socketcan", "can1", "F0")),
    "a later file wins": ({}, ["channel = can1", "channel = can2"],
                          DefaultChannel("socketcan", "can2", "F1")),
    "the environment wins": ({"CAN_CHANNEL": "can3"}, ["channel = can1"],
                             DefaultChannel("socketcan", "can3", "CAN_CHANNEL")),
    "key by key": ({"CAN_INTERFACE": "socketcan"}, ["interface = virtual\nchannel = vc"],
                   DefaultChannel("socketcan", "vc", "F0")),
    "bustype, an old name": ({}, ["bustype = socketcan_native\nchannel = can4"],
                             DefaultChannel("socketcan", "can4", "F0")),
    "another interface": ({}, ["interface = virtual"], DefaultChannel("virtual", None, "F0")),
    "CAN_CONFIG under CAN_CHANNEL": (
        {"CAN_CONFIG": json.dumps({"interface": "virtual", "channel": "a"}),
         "CAN_CHANNEL": "b"}, [], DefaultChannel("virtual", "b", "CAN_CHANNEL")),
    "other sections ignored": ({}, ["channel = can1\n[can5]\nchannel = can5"],
                               DefaultChannel("socketcan", "can1", "F0")),
}


def write_files(tmp_path, sections):
    """One file per [default] section text; the names as sources say them."""
    paths = []
    for i, text in enumerate(sections):
        path = tmp_path / ("F%d" % i)
        path.write_text("[default]\n%s\n" % text)
        paths.append(str(path))
    return paths


@pytest.mark.parametrize("case", sorted(CASES))
def test_default_channel(tmp_path, case):
    environ, sections, expected = CASES[case]
    paths = write_files(tmp_path, sections) + [str(tmp_path / "absent")]
    got = config.default_channel(environ=environ, files=paths)
    source = expected.source
    if source.startswith("F"):
        source = str(tmp_path / source)
    assert got == expected._replace(source=source)


@pytest.mark.parametrize("environ, text, message", [
    ({"CAN_CONFIG": "{"}, None, "CAN_CONFIG is not a JSON object"),
    ({"CAN_CONFIG": "[1]"}, None, "CAN_CONFIG is not a JSON object"),
    ({}, "no section header", "cannot read the CAN configuration"),
])
def test_a_configuration_that_does_not_read_says_where(tmp_path, environ, text, message):
    path = tmp_path / "can.conf"
    if text is not None:
        path.write_text(text)
    with pytest.raises(ValueError, match=message):
        config.default_channel(environ=environ, files=[str(path)])


@pytest.fixture
def only_this_config(tmp_path, monkeypatch):
    """The environment's CAN_* variables gone and python-can's files
    replaced by one of the test's own (empty until written)."""
    for name in ("CAN_INTERFACE", "CAN_CHANNEL", "CAN_CONFIG"):
        monkeypatch.delenv(name, raising=False)
    path = tmp_path / "canrc"
    monkeypatch.setattr(config, "CONFIG_FILES", (str(path),))
    return path


def test_host_without_a_channel_opens_the_configured_one(vcan_link, only_this_config,
                                                         monkeypatch):
    only_this_config.write_text("[default]\ninterface = socketcan\nchannel = %s\n"
                                % vcan_link.name)
    with vartel.Host() as h:
        assert h.channel == vcan_link.name and h.bus is None
    monkeypatch.setenv("CAN_CHANNEL", "nosuch9")
    with pytest.raises(vartel.BusError) as info:
        vartel.Host()
    assert info.value.errno == errno.ENODEV and "nosuch9" in str(info.value)


def test_host_without_a_channel_opens_a_configured_python_can_bus(only_this_config):
    can = pytest.importorskip("can")
    only_this_config.write_text("[default]\ninterface = virtual\nchannel = config-test\n")
    h = vartel.Host()
    bus = h.bus
    assert bus is not None and "config-test" in h.channel
    h.close()
    with pytest.raises(can.CanOperationError):  # the host shut its bus down
        bus.send(can.Message(arbitration_id=1))
