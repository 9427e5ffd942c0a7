"""Bus load as canbusload counts it: every frame's bits without stuff bits,
the arbitration phase at the nominal bit rate and, for a CAN FD frame with
bit rate switch (BRS), the data phase at the data bit rate.

Bits of a frame without stuffing (n data bytes; an RTR frame carries none):

  classic, 11-bit id:  SOF 1, id 11, RTR 1, IDE 1, r0 1, DLC 4, data 8n,
                       CRC 15, CRC delimiter 1, ACK 1, ACK delimiter 1,
                       EOF 7, IFS 3                     -> 47 + 8n
  classic, 29-bit id:  id 11 + SRR 1 + IDE 1 + id 18 + RTR 1 + r1 1 + r0 1
                       in place of id, RTR, IDE, r0     -> 67 + 8n
  CAN FD arbitration phase: SOF 1, id 11, RRS 1, IDE 1, FDF 1, res 1, BRS 1
                       (29-bit id: SOF, id 11, SRR, IDE, id 18, RRS, FDF,
                       res, BRS = 36), and after the data phase ACK 1,
                       ACK delimiter 1, EOF 7, IFS 3    -> 29 (48)
  CAN FD data phase:   ESI 1, DLC 4, data 8n, stuff count 4, CRC 17
                       (21 above 16 bytes), CRC delimiter 1
                                                        -> 27 + 8n (31 + 8n)

The classic frame takes all its bits at the nominal rate, and so does an FD
frame without BRS. Error frames are not counted (their length is unknown).

`frame_bits(...)` gives (arbitration bits, data-phase bits) of one frame;
`BitTimes` holds, per kind of frame and data length, the frame's bits and
its time on the bus for the configured rates (the monitor's per-frame cost
is two list lookups); `LoadWindow` turns running totals into bits/s and a
load over the last WINDOW_S seconds. Not thread-safe: one thread.
"""
from __future__ import annotations

import collections
from typing import Deque, List, Tuple

from ...wire import CANFD_BRS, CANFD_FDF

DEFAULT_BITRATE = 500_000         # nominal bit rate, bit/s
DEFAULT_DATA_BITRATE = 2_000_000  # data phase of CAN FD frames with BRS, bit/s
WINDOW_S = 1.0                    # the load is the average over this long
MAX_DATA = 64                     # bytes of a CAN FD frame, at most
# The kind of a frame, as an index: its FDF and BRS flags, and EXTENDED for
# a 29-bit identifier.
EXTENDED = 8
KINDS = 16


def frame_bits(n: int, fd: bool, extended: bool = False, rtr: bool = False) -> Tuple[int, int]:
    """(bits at the nominal rate, bits of the data phase) of a frame with
    `n` data bytes, without stuff bits. A classic frame has no data phase:
    all its bits are in the first number."""
    if not fd:
        data = 0 if rtr else 8 * min(n, 8)
        return (67 if extended else 47) + data, 0
    return (48 if extended else 29), (27 if n <= 16 else 31) + 8 * n


def parse_bitrate(text: str) -> int:
    """'500k', '2M', '1000000' -> bits/s. ValueError names the text."""
    t = text.strip().lower()
    scale = 1
    if t.endswith("k"):
        t, scale = t[:-1], 1000
    elif t.endswith("m"):
        t, scale = t[:-1], 1000_000
    try:
        value = float(t) * scale
    except ValueError:
        raise ValueError("bad bit rate %r (500000, 500k, 2M)" % text) from None
    if not 1000 <= value <= 20_000_000:
        raise ValueError("bit rate %r out of range: 1k..20M" % text)
    return int(value)


def rate_text(bits_s: float) -> str:
    """500000 -> '500k', 2000000 -> '2M', 83333 -> '83.3k'."""
    for scale, suffix in ((1e6, "M"), (1e3, "k")):
        if bits_s >= scale:
            return ("%.3g" % (bits_s / scale)) + suffix
    return "%d" % bits_s


class BitTimes:
    """Per kind (index: flags & (FDF|BRS) | EXTENDED) and data length, the
    frame's bits and its time on the bus in seconds."""

    def __init__(self, bitrate: int = DEFAULT_BITRATE,
                 data_bitrate: int = DEFAULT_DATA_BITRATE) -> None:
        if bitrate <= 0 or data_bitrate <= 0:
            raise ValueError("bit rates must be above 0")
        self.bitrate, self.data_bitrate = bitrate, data_bitrate
        self.table: List[List[Tuple[int, float]]] = []
        for kind in range(KINDS):
            fd = bool(kind & CANFD_FDF)
            fast = fd and bool(kind & CANFD_BRS)
            row = []
            for n in range(MAX_DATA + 1):
                # A frame longer than 8 bytes is FD whatever its flags say.
                arb, data = frame_bits(n, fd or n > 8, bool(kind & EXTENDED))
                row.append((arb + data,
                            arb / bitrate + data / (data_bitrate if fast else bitrate)))
            self.table.append(row)

    def describe(self) -> str:
        return "%s/%s" % (rate_text(self.bitrate), rate_text(self.data_bitrate))


class LoadWindow:
    """Bits/s and the bus's busy share over the last WINDOW_S seconds, from
    running totals (bits, seconds on the bus) sampled at `sample(now_s)`."""

    def __init__(self, window_s: float = WINDOW_S) -> None:
        self.window_s = window_s
        self._samples: Deque[Tuple[float, int, float]] = collections.deque()

    def sample(self, now_s: float, bits: int, busy_s: float) -> Tuple[float, float]:
        """(bits/s, load 0..1) between the oldest sample within the window
        and this one; (0, 0) until two samples are WINDOW_S / 10 apart."""
        s = self._samples
        s.append((now_s, bits, busy_s))
        while len(s) > 2 and s[1][0] <= now_s - self.window_s:
            s.popleft()
        t0, b0, busy0 = s[0]
        span = now_s - t0
        if span < self.window_s / 10:
            return 0.0, 0.0
        return (bits - b0) / span, (busy_s - busy0) / span
