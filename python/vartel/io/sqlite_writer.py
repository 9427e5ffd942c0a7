"""SQLite traces in python-can's table layout, written with the standard
library's sqlite3: every frame reaches the file (python-can's SqliteWriter
writes one batch after its stop and drops the rest, in 4.1 and after).

The table, as python-can's SqliteReader reads it:

    messages(ts REAL, arbitration_id INTEGER, extended INTEGER,
             remote INTEGER, error INTEGER, dlc INTEGER, data BLOB)

ts: float seconds since the epoch. No channel, no CAN FD flags (fit.py).
"""
from __future__ import annotations

import errno
import sqlite3
from typing import List, Tuple

from ..wire import CAN_EFF_FLAG, CAN_EFF_MASK, CAN_ERR_FLAG, CAN_RTR_FLAG, CAN_SFF_MASK
from .candump import LogFrame

TABLE = "messages"
_CREATE = ("CREATE TABLE IF NOT EXISTS %s (ts REAL, arbitration_id INTEGER, extended INTEGER,"
           " remote INTEGER, error INTEGER, dlc INTEGER, data BLOB)" % TABLE)
_INSERT = "INSERT INTO %s VALUES (?, ?, ?, ?, ?, ?, ?)" % TABLE

_Row = Tuple[float, int, bool, bool, bool, int, bytes]


def _os_error(e: sqlite3.Error) -> OSError:
    """A database error as the OSError of a failed write."""
    return OSError(errno.EIO, "SQLite: %s" % e)


class SqliteWriter:
    """Frames into the table at `name`, committed every BATCH frames, at
    `flush()` and at `close()`. `count`: the frames committed. A database
    error is OSError (as a failed write)."""

    BATCH = 4096

    def __init__(self, name: str) -> None:
        self.count = 0
        self._rows: List[_Row] = []
        try:
            self._db = sqlite3.connect(name)
            self._db.execute(_CREATE)
            self._db.commit()
        except sqlite3.Error as e:
            raise _os_error(e) from None

    def write(self, frame: LogFrame) -> None:
        can_id = frame.can_id
        err = bool(can_id & CAN_ERR_FLAG)
        ext = bool(can_id & CAN_EFF_FLAG) or err
        rtr = bool(can_id & CAN_RTR_FLAG) and not err
        data = b"" if rtr else bytes(frame.data)
        dlc = frame.dlc if frame.dlc is not None else len(frame.data)
        self._rows.append(((frame.timestamp_ns or 0) / 1e9,
                           can_id & (CAN_EFF_MASK if ext else CAN_SFF_MASK),
                           ext, rtr, err, dlc, data))
        if len(self._rows) >= self.BATCH:
            self.flush()

    def flush(self) -> None:
        if not self._rows:
            return
        rows, self._rows = self._rows, []
        try:
            with self._db:
                self._db.executemany(_INSERT, rows)
        except sqlite3.Error as e:
            raise _os_error(e) from None
        self.count += len(rows)

    def close(self) -> None:
        try:
            self.flush()
        finally:
            self._db.close()
