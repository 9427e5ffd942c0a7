"""The default channel: where `Host()` without a channel (and the command
line without --channel) opens, read the way python-can reads its own.

    >>> vartel.config.default_channel()
    DefaultChannel(interface='socketcan', channel='can1', source='~/.canrc')

In python-can's order, each key from the first source that has it:
  1. the environment: CAN_CONFIG (a JSON object), then CAN_INTERFACE and
     CAN_CHANNEL over it;
  2. the [default] section of python-can's config files on Linux,
     ~/can.conf, /etc/can.conf, ~/.can, ~/.canrc (read in that order, a later
     file's keys over an earlier one's);
  3. interface socketcan, channel can0.
`bustype` stands for `interface` as in python-can. An interface of
socketcan (or its old names socketcan_native, socketcan_ctypes) is the
native engine on that channel; any other is opened as a python-can bus
(`can.Bus(interface=..., channel=..., fd=True)`, which reads its further
keys, a bit rate say, from the same places).

Why python-can's configuration and not a file of our own: a lab that uses
python-can has it already and means the same bus by it; it is an INI file
(configparser), so it reads on every Python the package supports (3.8 on),
where a TOML file would need tomllib (3.11+) or a dependency.
"""
from __future__ import annotations

import configparser
import json
import os
from typing import Any, Dict, Iterable, List, Mapping, NamedTuple, Optional, Tuple

from ._extras import need

__all__ = ["CONFIG_FILES", "DefaultChannel", "default_channel", "command_line_default",
           "open_default"]

# python-can's files on Linux (can.util.CONFIG_FILES), in its order.
CONFIG_FILES: Tuple[str, ...] = ("~/can.conf", "/etc/can.conf", "~/.can", "~/.canrc")
SECTION = "default"
_SOCKETCAN = ("socketcan", "socketcan_native", "socketcan_ctypes")


class DefaultChannel(NamedTuple):
    """Where a Host opens by default: `interface` ("socketcan": the native
    engine; else a python-can interface), `channel` (None: the interface's
    own default), and `source`, where the channel (else the interface) was
    found: "CAN_CHANNEL", "CAN_CONFIG", a config file's path, or "default"."""

    interface: str
    channel: Optional[str]
    source: str

    @property
    def native(self) -> bool:
        """True for SocketCAN, which the native engine opens itself."""
        return self.interface in _SOCKETCAN


def _environment(environ: Mapping[str, str]) -> Dict[str, Tuple[str, str]]:
    """{key: (value, source)} from CAN_CONFIG, CAN_INTERFACE, CAN_CHANNEL."""
    found: Dict[str, Tuple[str, str]] = {}
    text = environ.get("CAN_CONFIG")
    if text:
        try:
            given = json.loads(text)
        except ValueError as e:
            raise ValueError("CAN_CONFIG is not a JSON object: %s" % e) from None
        if not isinstance(given, dict):
            raise ValueError("CAN_CONFIG is not a JSON object: %r" % (given,))
        for key, value in given.items():
            if isinstance(value, str) and value:
                found[str(key)] = (value, "CAN_CONFIG")
    for key, name in (("interface", "CAN_INTERFACE"), ("channel", "CAN_CHANNEL")):
        value = environ.get(name)
        if value:
            found[key] = (value, name)
    return found


def _files(paths: Iterable[str]) -> Dict[str, Tuple[str, str]]:
    """{key: (value, file)} of the [default] sections, a later file's over
    an earlier one's (configparser.read's order)."""
    found: Dict[str, Tuple[str, str]] = {}
    for path in paths:
        full = os.path.expanduser(path)
        if not os.path.isfile(full):
            continue
        parser = configparser.ConfigParser()
        try:
            parser.read(full)
        except (configparser.Error, OSError, UnicodeDecodeError) as e:
            raise ValueError("cannot read the CAN configuration %s: %s" % (full, e)) from None
        if parser.has_section(SECTION):
            for key, value in parser.items(SECTION):
                if value:
                    found[key] = (value, path)
    return found


def default_channel(environ: Optional[Mapping[str, str]] = None,
                    files: Optional[Iterable[str]] = None) -> DefaultChannel:
    """The default interface and channel (see the module): `environ`
    (default os.environ) and `files` (default CONFIG_FILES) are for tests.
    ValueError for a CAN_CONFIG or a config file that does not read."""
    env = _environment(os.environ if environ is None else environ)
    from_files: Dict[str, Tuple[str, str]] = {}
    if "interface" not in env or "channel" not in env:
        from_files = _files(CONFIG_FILES if files is None else files)
    sources: List[Dict[str, Tuple[str, str]]] = [env, from_files]
    for keys in sources:
        if "interface" not in keys and "bustype" in keys:
            keys["interface"] = keys["bustype"]

    def first(key: str) -> Optional[Tuple[str, str]]:
        for keys in sources:
            if key in keys:
                return keys[key]
        return None

    interface = first("interface")
    channel = first("channel")
    name = interface[0].strip().lower() if interface else "socketcan"
    origin = channel or interface
    source = origin[1] if origin else "default"
    if channel is None and name in _SOCKETCAN:
        return DefaultChannel("socketcan", "can0", source)
    return DefaultChannel("socketcan" if name in _SOCKETCAN else name,
                          channel[0].strip() if channel else None, source)


def command_line_default() -> DefaultChannel:
    """default_channel() for the defaults of the command line's --channel
    and --interface; the built-in one (socketcan, can0) when the
    configuration does not read, so that the parser (and --help) still
    builds."""
    try:
        return default_channel()
    except ValueError:
        return DefaultChannel("socketcan", "can0", "default")


def open_default() -> Tuple[Optional[str], Any]:
    """What Host() opens without a channel: (the SocketCAN interface, None),
    or (None, a python-can bus of the configured interface)."""
    chosen = default_channel()
    if chosen.native:
        return chosen.channel, None
    can = need("can", "can", "the CAN interface %r configured in %s" % (
        chosen.interface, chosen.source), ValueError)
    options: Dict[str, Any] = {"interface": chosen.interface, "fd": True}
    if chosen.channel is not None:
        options["channel"] = chosen.channel
    return None, can.Bus(**options)
