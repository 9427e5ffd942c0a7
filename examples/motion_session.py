#!/usr/bin/env python3
"""Motion session: configure a stepper and a servo, home, move, watch the
status frames and plot the measured position over time.

Writes <out>/motion_session.csv and, with matplotlib, motion_session.png
(out = $VAVAZUVE_OUT or ./out). Exit status 0 when every step succeeded.
"""
import argparse
import csv
import os
import sys
import threading
import time
from typing import Any, Callable, List, Optional, Tuple

import vavazuve as vz
import vartel

T = vz.VartelCmdType
STEPPER, SERVO = 0, 0  # motor indices used on the node
VMAX_RPS, AMAX_RPS2 = 6.0, 24.0
STEPPER_IDLE, HOMED = 0, 2

# (time s, "stepper"/"servo", position rev/deg, status, homing status)
Row = Tuple[float, str, float, int, int]


class PlotLibrary:
    """Imports matplotlib in a background thread: the import is slow on a
    small (or emulated) machine and overlaps the session this way. The bus
    calls release the interpreter lock while they wait for frames."""

    def __init__(self) -> None:
        self.pyplot: Any = None
        self._thread = threading.Thread(target=self._load, daemon=True)
        self._thread.start()

    def _load(self) -> None:
        try:
            import matplotlib  # noqa: PLC0415  (optional; loaded while the session runs)
            matplotlib.use("Agg")
            import matplotlib.pyplot as plt  # noqa: PLC0415  (after the backend is chosen)
            self.pyplot = plt
        except ImportError:
            pass

    def get(self) -> Any:
        self._thread.join()
        return self.pyplot


def profile_time_s(distance: float, vmax: float, amax: float) -> float:
    """Duration of a trapezoidal move (triangular when short)."""
    distance = abs(distance)
    if distance * amax <= vmax * vmax:
        return 2.0 * float((distance / amax) ** 0.5)
    return vmax / amax + distance / vmax


class Recorder:
    """Keeps every motor status frame of the node as (time, kind, position,
    status, homing), from a subscription of its own: frames that arrive
    while the session waits for an answer are queued, never lost."""

    def __init__(self, host: vartel.Host, node: int) -> None:
        self.node = node
        self.sub = host.subscribe(types=[T.STEPPER_STATUS, T.SERVO_STATUS], nodes=[node])
        self.t0 = time.monotonic()
        self.rows: List[Row] = []

    def _add(self, m: vz.VartelMsg) -> Optional[Row]:
        t = m.index / 1e9 - self.t0  # arrival on the steady clock
        row: Row
        if m.type == T.STEPPER_STATUS and m.stepper_status.motor_id == STEPPER:
            s = m.stepper_status
            row = (t, "stepper", s.position, s.status, s.homing_status)
        elif m.type == T.SERVO_STATUS and m.servo_status.motor_id == SERVO:
            row = (t, "servo", m.servo_status.position, m.servo_status.status, 0)
        else:
            return None
        self.rows.append(row)
        return row

    def take(self) -> None:
        for m in self.sub.receive_batch(4096, 0):
            self._add(m)

    def wait_stepper(self, done: Callable[[Row], bool], timeout_s: float) -> float:
        """Waits until a stepper status satisfies `done`; returns its time."""
        deadline = time.monotonic() + timeout_s
        while True:
            m = self.sub.receive(max(0.0, deadline - time.monotonic()))
            if m is None:
                raise vartel.NoAnswer(self.node, "stepper status", timeout_s, 1)
            row = self._add(m)
            if row is not None and row[1] == "stepper" and done(row):
                return row[0]


def run(host: vartel.Host, node: int, out_dir: str, plot_library: PlotLibrary) -> str:
    n = host.node(node)
    s = n.heartbeat().status
    print("node %d: estop=%d stepper0=%d limit0=%d" % (
        node, s.estop_active, s.stepper_status0, s.limit_switch0))

    n.stepper_cfg_write(STEPPER, 16, 200.0, VMAX_RPS, AMAX_RPS2, 2.0, False)
    n.servo_cfg_write(SERVO, 0.0, 180.0, 1000.0, 2000.0, 240.0, 960.0)
    cfg = n.stepper_cfg_read(STEPPER).cfg_response.stepper
    if cfg.motor_max_velocity != VMAX_RPS:
        raise vartel.VartelError("configuration read back does not match")
    print("configured: vmax %.1f rev/s, amax %.1f rev/s^2, %d microsteps" % (
        cfg.motor_max_velocity, cfg.motor_max_acceleration, cfg.microsteps))

    rec = Recorder(host, node)
    n.stepper_home(STEPPER)
    t = rec.wait_stepper(lambda r: r[4] == HOMED and r[3] == STEPPER_IDLE, 10.0)
    print("homed at t=%.2f s" % t)

    n.servo_attach(SERVO)
    n.servo_move(SERVO, 150.0, 120.0, 480.0)

    moves = [(4.0, vz.ABSOLUTE), (-1.5, vz.RELATIVE), (0.0, vz.ABSOLUTE)]
    position = 0.0
    for target, mode in moves:
        end = target if mode == vz.ABSOLUTE else position + target
        start = time.monotonic() - rec.t0
        n.stepper_move(STEPPER, target, VMAX_RPS, AMAX_RPS2, mode)
        arrived = rec.wait_stepper(
            lambda r: r[3] == STEPPER_IDLE and abs(r[2] - end) < 1e-3,  # noqa: B023  (wait_stepper calls it now)
            10.0)
        expected = profile_time_s(end - position, VMAX_RPS, AMAX_RPS2)
        print("move to %+.2f rev: %.2f s (profile %.2f s)" % (end, arrived - start, expected))
        position = end
    time.sleep(0.1)
    rec.take()
    return write_outputs(rec.rows, out_dir, plot_library.get())


def write_outputs(rows: List[Row], out_dir: str, plt: Any) -> str:
    os.makedirs(out_dir, exist_ok=True)
    csv_path = os.path.join(out_dir, "motion_session.csv")
    with open(csv_path, "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(["time_s", "motor", "position", "status", "homing_status"])
        w.writerows(rows)
    print("status samples: %d, written to %s" % (len(rows), csv_path))
    if plt is None:
        print("matplotlib is not installed: no plot, see the CSV instead")
        return csv_path
    fig, ax = plt.subplots(figsize=(8, 4.5))
    st = [(r[0], r[2]) for r in rows if r[1] == "stepper"]
    ax.plot([r[0] for r in st], [r[1] for r in st], ".-", label="stepper 0 (rev)")
    ax.set_xlabel("time (s)")
    ax.set_ylabel("stepper position (rev)")
    ax.grid(True, alpha=0.3)
    sv = [(r[0], r[2]) for r in rows if r[1] == "servo"]
    if sv:
        ax2 = ax.twinx()
        ax2.plot([r[0] for r in sv], [r[1] for r in sv], "x-", color="tab:orange",
                 label="servo 0 (deg)")
        ax2.set_ylabel("servo position (deg)")
        ax2.legend(loc="upper right")
    ax.legend(loc="upper left")
    ax.set_title("Measured position from status frames")
    fig.tight_layout()
    png_path = os.path.join(out_dir, "motion_session.png")
    fig.savefig(png_path, dpi=100)
    print("plot written to %s" % png_path)
    return png_path


def main() -> int:
    ap = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    ap.add_argument("--node", type=int, default=1)
    ap.add_argument("--out", default=os.environ.get("VAVAZUVE_OUT", "out"))
    ap.add_argument("--sim", metavar="NODES",
                    help="no CAN: vartel-sim's nodes NODES (e.g. 1-4) in this process")
    args = ap.parse_args()
    plot_library = PlotLibrary()
    try:
        with (vartel.Host.simulated(args.sim) if args.sim else vartel.Host()) as host:
            run(host, args.node, args.out, plot_library)
    except (vartel.VartelError, OSError) as e:
        print("motion_session: %s" % e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
