"""What each trace format can hold, and the nearest faithful form of a
frame that it cannot: `Fit(fmt).frame(f)` gives the frame to write (the
same frame where the format holds it), counts every change, and raises
TraceError for a frame that no form of the format holds; `notes()` are the
counted changes, one line each, for the end of a conversion.

| change (every format unless named)                   | why                    |
|------------------------------------------------------|------------------------|
| a remote frame flagged CAN FD -> a classic remote     | CAN FD has no remote   |
| frame (length up to 8)                                | frames                 |
| a channel named by a number N -> "canN"               | canplayer takes names  |
| a standard identifier above 0x7FF: refused            | never masked           |
| asc, blf, trc: a CAN FD length that is no DLC length  | their readers (and     |
| (9, 13, 29, ...) -> the next DLC length, zero padded  | asc2log) need one      |
| asc: an error frame -> "ErrorFrame", no class bits    | ASC has no more        |
| csv, sqlite: CAN FD of 8 bytes or fewer -> classic;   | no FD flag, no BRS/ESI |
| BRS and ESI lost; several channels -> none            | no channel column      |
| trc: an error frame -> PEAK's error bytes (the        | TRC holds no more      |
| protocol error type, TX flag, counters), counted by   |                        |
| io.trc's writer                                        |                        |

pcapng and candump logs hold every frame as SocketCAN has it.
"""
from __future__ import annotations

from typing import Dict, List, Optional, Set

from ..wire import (CAN_EFF_FLAG, CAN_EFF_MASK, CAN_ERR_FLAG, CAN_RTR_FLAG, CAN_SFF_MASK,
                    CANFD_BRS, CANFD_ESI)
from .candump import LogFrame
from .formats import TraceError

FD_LENGTHS = (0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64)

# Formats whose frames carry a DLC, not a length: a CAN FD frame there has
# one of FD_LENGTHS bytes.
_DLC_LENGTHS = {"asc", "blf", "trc"}
_NO_FD_FLAG = {"csv", "sqlite"}

# The counted changes: key -> the line's text, with %d for the count.
_NOTES = {
    "fd_remote": "%d remote frames flagged CAN FD written as classic remote frames",
    "padded": "%d CAN FD frames of a length that is no DLC length padded with zeros to the next"
              " one (12, 16, 20, 24, 32, 48, 64 bytes)",
    "asc_error": "%d error frames written as ASC ErrorFrame lines, without their class bits "
                 "and data",
    "fd_flag": "%d CAN FD frames of 8 bytes or fewer written without the CAN FD flag "
               "(they read back as classic frames)",
    "fd_bits": "%d CAN FD frames with BRS or ESI written without them",
    "dlc8": "%d classic frames with DLC 9-15 written with DLC 8",
    "channel_name": "%d frames of a channel named by a number written as canN",
}


def next_fd_length(length: int) -> int:
    """The shortest CAN FD length of `length` bytes or more (up to 64)."""
    for n in FD_LENGTHS:
        if n >= length:
            return n
    raise TraceError("a frame of %d data bytes (CAN FD holds 64)" % length)


def frame_name(frame: LogFrame, index: int = 0) -> str:
    """'frame N' for an error: its number in its trace, else `index`."""
    n = frame.lineno or index
    return "frame %d" % n if n else "a frame"


class Fit:
    """The frames of one output in format `fmt`, fitted (see the module)."""

    def __init__(self, fmt: str) -> None:
        self.format = fmt
        self.counts: Dict[str, int] = {}
        self._channels: Set[Optional[str]] = set()

    def _count(self, key: str) -> None:
        self.counts[key] = self.counts.get(key, 0) + 1

    def frame(self, f: LogFrame, index: int = 0) -> LogFrame:
        """The frame to write for `f` (its `index` in the output, from 1,
        names it in an error where it has no number of its own)."""
        fmt = self.format
        can_id = f.can_id
        err = bool(can_id & CAN_ERR_FLAG)
        if not can_id & (CAN_EFF_FLAG | CAN_ERR_FLAG) and can_id & CAN_EFF_MASK > CAN_SFF_MASK:
            raise TraceError("%s: standard identifier 0x%X is above 0x7FF (an extended one "
                             "carries the extended flag)" % (frame_name(f, index), can_id & CAN_EFF_MASK))
        if f.channel is not None and f.channel.isdigit():
            f = f._replace(channel="can%d" % int(f.channel))
            self._count("channel_name")
        if f.fd and can_id & CAN_RTR_FLAG and not err:
            f = f._replace(fd=False, flags=0, data=f.data[:8], dlc=None)
            self._count("fd_remote")
        if f.fd and fmt in _DLC_LENGTHS and len(f.data) not in FD_LENGTHS:
            f = f._replace(data=f.data.ljust(next_fd_length(len(f.data)), b"\0"))
            self._count("padded")
        if err and fmt == "asc":
            self._count("asc_error")
        if fmt in _NO_FD_FLAG:
            self._channels.add(f.channel)
            if f.fd and len(f.data) <= 8:
                self._count("fd_flag")
            if f.fd and f.flags & (CANFD_BRS | CANFD_ESI):
                self._count("fd_bits")
        return f

    def notes(self) -> List[str]:
        """One line per kind of change made, with its count."""
        lines = [_NOTES[key] % n for key, n in self.counts.items()]
        if len(self._channels) > 1:
            lines.append("%s holds no channel: the frames of %d channels (%s) are in one"
                         % (self.format.upper(), len(self._channels),
                            ", ".join(sorted(c or "-" for c in self._channels))))
        return lines
