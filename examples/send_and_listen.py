"""Send a few messages on can0 with one Vartel and print what a second
Vartel on the same bus received, decoded.

    python3 examples/send_and_listen.py
"""
import sys
from typing import Any, List, Tuple, cast

import vavazuve as v


def build_messages() -> List[Tuple[int, v.VartelMsg]]:
    """(node, message) pairs covering a short, a tagged and a 64-byte payload."""
    tone = v.VartelMsg()
    tone.type = v.VartelCmdType.TONE
    tone.tone.instance = 0
    tone.tone.frequency_hz = 440
    tone.tone.duration_ms = 250
    tone.uuid = 7

    led = v.VartelMsg()
    led.type = v.VartelCmdType.RGB_LED
    led.rgb_led.red, led.rgb_led.green, led.rgb_led.blue = 255, 128, 0
    led.uuid = 8

    block = v.VartelMsg()
    block.type = v.VartelCmdType.BOOTLOADER_DATA
    memoryview(cast(Any, block.bootloader_data))[:] = bytes(range(64))

    heartbeat = v.VartelMsg()
    heartbeat.type = v.VartelCmdType.HEARTBEAT
    heartbeat.heartbeat.value = 0xFF
    return [(2, tone), (2, led), (10, block), (31, heartbeat)]


def describe(m: v.VartelMsg) -> str:
    t = m.type
    if t == v.TONE:
        tone = m.tone
        body = "instance=%d frequency=%d Hz duration=%d ms" % (
            tone.instance, tone.frequency_hz, tone.duration_ms)
    elif t == v.RGB_LED:
        led = m.rgb_led
        body = "rgb=(%d, %d, %d)" % (led.red, led.green, led.blue)
    elif t == v.BOOTLOADER_DATA:
        body = "block %s..." % bytes(cast(Any, m.bootloader_data))[:8].hex()
    elif t == v.HEARTBEAT:
        body = "value=0x%02X" % m.heartbeat.value
    else:
        body = bytes(cast(Any, m))[18:46].hex()
    return "%-16s node %2d uuid %3d  %s" % (t.name, m.dst_id, m.uuid, body)


def main() -> int:
    sender, listener = v.Vartel(), v.Vartel()
    if sender.Open() != 0 or listener.Open() != 0:
        print("cannot open can0", file=sys.stderr)
        return 1
    try:
        messages = build_messages()
        for node, m in messages:
            rc = sender.SendMessage(m, node)
            print("sent %-16s to node %2d -> %d" % (m.type.name, node, rc))
        received = listener.ReceiveMessages(len(messages), 1000)
        print("listener received %d of %d:" % (len(received), len(messages)))
        for m in received:
            print("  " + describe(m))
        return 0 if len(received) == len(messages) else 1
    finally:
        sender.Close()
        listener.Close()


if __name__ == "__main__":
    sys.exit(main())
