"""Self-test of the User-mode Linux guest, run by tools/vcan-run.

tools/vcan-run runs this once on the host and once in the guest and uses
the guest only if both print the same lines. The work leans on the vector
registers (glibc's AVX2/EVEX memcpy, memchr, memcmp, strlen..., zlib, hashing)
while the guest takes page faults (fresh buffers), switches between two
processes and between threads of one process: the cases where a guest that
loses the upper vector state computes wrong results, crashes or hangs.
With --can it also checks can0 (vcan, mtu 72, up) with an FD frame through
it; that line is not compared.

Runs on Python 3.8 too.
"""
import hashlib
import os
import socket
import struct
import sys
import threading
import zlib


def work(seed):
    digest = hashlib.sha256()
    data = bytes((i * seed + 7) & 0xFF for i in range(1 << 16)) * 32  # 2 MiB
    for n in (1, 31, 4095, 65537, 1 << 19):
        part = data[n:3 * n]
        digest.update(part)
        digest.update(part.hex().encode())
        digest.update(str(data.find(b"\xfe\xff", n)).encode())
        digest.update(str(part == data[n:3 * n]).encode())
    text = data.decode("latin-1")
    digest.update(text.upper().encode("utf-8"))
    digest.update(str(len(text.split("\x07"))).encode())
    digest.update(zlib.compress(data[: 1 << 19], 6))
    digest.update(repr(sorted(x * 0.5 for x in data[:20000])).encode())
    return digest.hexdigest()[:16]


def threads(seeds):
    results = {}

    def run(seed):
        results[seed] = [work(seed) for _ in range(2)]

    pool = [threading.Thread(target=run, args=(s,)) for s in seeds]
    for t in pool:
        t.start()
    for t in pool:
        t.join()
    return [results[s] for s in seeds]


def check_can():
    sock = socket.socket(socket.PF_CAN, socket.SOCK_RAW, socket.CAN_RAW)
    try:
        sock.setsockopt(socket.SOL_CAN_RAW, socket.CAN_RAW_FD_FRAMES, 1)
        sock.setsockopt(socket.SOL_CAN_RAW, socket.CAN_RAW_RECV_OWN_MSGS, 1)
        sock.bind(("can0",))
        payload = bytes(range(64))
        frame = struct.pack("=IBBBB64s", 0x123, 64, 0x01, 0, 0, payload)
        sock.send(frame)
        sock.settimeout(5)
        got = sock.recv(72)
        return "can0 ok" if got[8:] == payload else "can0 payload differs"
    finally:
        sock.close()


def main():
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        os.write(write_end, repr(threads([3, 5])).encode())
        os._exit(0)
    os.close(write_end)
    mine = threads([7, 11])
    theirs = b""
    while True:
        chunk = os.read(read_end, 4096)
        if not chunk:
            break
        theirs += chunk
    _, status = os.waitpid(pid, 0)
    print("child", theirs.decode(), status)
    print("parent", repr(mine))
    if "--can" in sys.argv:
        print(check_can())


if __name__ == "__main__":
    main()
