#!/usr/bin/env python3
"""Flood test of vartel-sim: sends CFG_READ frames to one node as fast as
the host can and counts the CFG_RESPONSE answers on a second socket.

    flood.py [--count N] [--node ID]

Prints frames sent per second and how many answers came back. Run it with
the simulator on can0; the simulator's exit line ("stats: ...") tells
whether its socket queue dropped frames (kernel queue drops).
"""
import argparse
import socket
import struct
import threading
import time

import vavazuve as vz

CANFD = struct.Struct("=IBBBB64s")
SO_RCVBUFFORCE = 33
CFG_RESPONSE = 7


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--count", type=int, default=20000)
    ap.add_argument("--node", type=int, default=1)
    args = ap.parse_args()

    rx = socket.socket(socket.PF_CAN, socket.SOCK_RAW, socket.CAN_RAW)
    rx.setsockopt(socket.SOL_CAN_RAW, socket.CAN_RAW_FD_FRAMES, 1)
    try:
        rx.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, 16 << 20)
    except OSError:
        pass
    rx.bind(("can0",))
    rx.settimeout(0.5)
    answers = [0]
    stop = threading.Event()

    def receive():
        while not stop.is_set():
            try:
                raw = rx.recv(CANFD.size)
            except socket.timeout:
                continue
            can_id = CANFD.unpack(raw.ljust(CANFD.size, b"\0"))[0]
            if (can_id >> 5) & 0x3F == CFG_RESPONSE and can_id & 0x1F == args.node:
                answers[0] += 1

    thread = threading.Thread(target=receive)
    thread.start()

    bus = vz.Vartel()
    assert bus.Open() == 0
    msg = vz.VartelMsg()
    msg.type = vz.VartelCmdType.CFG_READ
    retries = 0
    start = time.monotonic()
    sent = 0
    while sent < args.count:
        rc = bus.SendMessage(msg, args.node)
        if rc == 0:
            sent += 1
        else:
            retries += 1  # ENOBUFS: the interface queue is full; try again
    elapsed = time.monotonic() - start
    # Let the answers drain.
    last, quiet_since = -1, time.monotonic()
    while time.monotonic() - quiet_since < 2.0:
        time.sleep(0.2)
        if answers[0] != last:
            last, quiet_since = answers[0], time.monotonic()
    stop.set()
    thread.join()
    bus.Close()
    print("flood: sent %d frames in %.2f s = %.0f frames/s (%d send retries); "
          "answers %d (%d missing)" % (sent, elapsed, sent / elapsed, retries, answers[0],
                                      sent - answers[0]))


if __name__ == "__main__":
    main()
