"""The candump -L log of a live recording (`vartel record`), written so
that it knows how much of it reached the file: after a write error the file
holds exactly the complete lines counted, no frame cut short.
"""
from __future__ import annotations

import io
import os
from typing import IO, Any, List, Optional, Sequence

from .candump import format_log_line, is_fd
from .formats import TraceError


class WriteFailed(Exception):
    """The log could not be written (`error`: the OSError)."""

    def __init__(self, error: OSError) -> None:
        super().__init__(error)
        self.error = error


def log_lines(batch: Sequence[Any], channel: str) -> str:
    """The candump -L lines of received frames (vartel.RawFrame), with their
    newlines."""
    line = format_log_line
    return "".join(line(f.timestamp_ns, channel, f.can_id, f.data, is_fd(f), f.flags) + "\n"
                   for f in batch)


class LogWriter:
    """A candump log at `path` ('-': `out`, the standard output), written by
    its own buffer of BUFFER_BYTES straight to the descriptor: `lines`
    counts the complete lines written. A write error becomes WriteFailed
    (a closed pipe stays BrokenPipeError); the file of its own is then cut
    back to its last complete line, so that it holds exactly `lines` frames
    and no frame cut short. TraceError when the file cannot be opened."""

    BUFFER_BYTES = 1 << 16

    def __init__(self, path: str, out: IO[str]) -> None:
        self.path = path
        self.own = path != "-"
        self.lines = 0
        self._size = 0      # bytes in the file
        self._whole = 0     # bytes up to the end of its last complete line
        self._pending: List[bytes] = []  # bytes not written yet
        self._pending_bytes = 0
        self._text: Optional[IO[str]] = None  # an output without a descriptor (a StringIO)
        try:
            if self.own:
                self.fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC,
                                  0o666)
            else:
                out.flush()
                self.fd = out.fileno()
        except OSError as e:
            raise TraceError("cannot write %s: %s" % (path, e.strerror)) from None
        except (AttributeError, ValueError, io.UnsupportedOperation):
            self.fd, self._text = -1, out
        self.failed = False

    def write(self, text: str) -> None:
        data = text.encode("ascii", "replace")
        self._pending.append(data)
        self._pending_bytes += len(data)
        if self._pending_bytes >= self.BUFFER_BYTES:
            self.flush()

    def write_frames(self, batch: Sequence[Any], channel: str) -> None:
        """Received frames (vartel.RawFrame) as log lines."""
        self.write(log_lines(batch, channel))

    def flush(self) -> None:
        if not self._pending:
            return
        data = b"".join(self._pending)
        self._pending, self._pending_bytes = [], 0
        if self._text is not None:
            self._text.write(data.decode("ascii"))
            self.lines += data.count(b"\n")
            return
        view = memoryview(data)
        done = 0
        try:
            while done < len(data):
                done += os.write(self.fd, view[done:])
        except BrokenPipeError:
            raise
        except OSError as e:
            self.failed = True
            self._wrote(data[:done])
            self._cut_to_whole_lines()
            raise WriteFailed(e) from None
        self._wrote(data)

    def _wrote(self, data: bytes) -> None:
        self.lines += data.count(b"\n")
        end = data.rfind(b"\n")
        if end >= 0:
            self._whole = self._size + end + 1
        self._size += len(data)

    def _cut_to_whole_lines(self) -> None:
        if self.own and self._size > self._whole:
            try:
                os.ftruncate(self.fd, self._whole)
            except OSError:
                pass  # the line cut short stays: decode reports it

    def close(self) -> None:
        """Writes what is left and closes a file of its own; after a failed
        write, quietly."""
        try:
            if not self.failed:
                self.flush()
        finally:
            if self.own:
                try:
                    os.close(self.fd)
                except OSError as e:
                    if not self.failed:
                        self.failed = True
                        raise WriteFailed(e) from None
