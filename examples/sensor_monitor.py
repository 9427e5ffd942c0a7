#!/usr/bin/env python3
"""Sensor monitor: listen to the nodes' readings for a few seconds, drive a
few outputs (tare, GPIO, LED, analog out), play a tone and show the audio
spectrum the node records of it.
"""
import argparse
import collections
import sys
import time
from typing import Counter, Dict, Iterable, List, Optional, Tuple

import vavazuve as vz
import vartel

T = vz.VartelCmdType

AUDIO_BAND_HZ = 8000.0  # the magnitude bins cover 0..8 kHz evenly


def describe(m: vz.VartelMsg) -> Optional[str]:
    if m.type == T.PRESSURE_READ:
        return "pressure %.2f hPa" % (m.pressure_read.pressure / 100.0)
    if m.type == T.TEMP_HUM_READ:
        r = m.temp_hum_read
        return "temperature %.2f C, humidity %.2f %%" % (r.temperature / 100.0, r.humidity / 100.0)
    if m.type == T.LOAD_CELL_READ:
        return "load cell %+.4f mV" % m.load_cell_read.load_mv
    if m.type == T.DOOR_SENSOR:
        d = m.doors
        return "doors closed %d%d%d, button %d" % (d.door1, d.door2, d.door3, d.ext_button)
    if m.type == T.GPIO_READ:
        return "gpio 0x%08x" % m.gpio_read.state
    return None


def audio_streams(frames: Iterable[vz.VartelMsg]) -> List[Tuple[int, int, List[float]]]:
    """Reassembles BEGIN/CONT.../END per node into (node, id, magnitudes)."""
    open_streams: Dict[int, Tuple[int, List[float]]] = {}
    done: List[Tuple[int, int, List[float]]] = []
    for m in frames:
        if m.type == T.AUDIO_MAGNITUDE_DATA_BEGIN:
            open_streams[m.dst_id] = (m.audio_data_cmd.stream_id, [])
        elif m.type == T.AUDIO_MAGNITUDE_DATA_CONT and m.dst_id in open_streams:
            open_streams[m.dst_id][1].extend(m.audio_data.magnitudes)
        elif m.type == T.AUDIO_MAGNITUDE_DATA_END and m.dst_id in open_streams:
            stream_id, mags = open_streams.pop(m.dst_id)
            if stream_id == m.audio_data_cmd.stream_id:
                done.append((m.dst_id, stream_id, mags))
    return done


def main() -> int:
    ap = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    ap.add_argument("--node", type=int, default=1, help="node whose outputs are driven")
    ap.add_argument("--seconds", type=float, default=4.0)
    args = ap.parse_args()
    counts: Counter[Tuple[int, str]] = collections.Counter()
    latest: Dict[Tuple[int, vz.VartelCmdType], str] = {}
    try:
        with vartel.Host() as host:
            n = host.node(args.node)
            n.load_cell_tare(0)
            n.gpio_write(0, 3, True)
            n.rgb_led_write(0, 160, 255)
            n.analog_out_write(1, 2500)
            n.tone_write(0, 1500, 300)
            print("node %d: tared, gpio 3 set, LED #00A0FF, analog 1 = 2500 mV, tone 1500 Hz"
                  % args.node)

            # Everything since the host opened is in its backlog: nothing was
            # lost while the commands waited for their answers.
            deadline = time.monotonic() + args.seconds
            frames: List[vz.VartelMsg] = []
            while time.monotonic() < deadline:
                m = host.receive(max(0.0, deadline - time.monotonic()))
                if m is not None:
                    frames.append(m)
            for m in frames:
                text = describe(m)
                if text is not None:
                    counts[(m.dst_id, m.type.name)] += 1
                    latest[(m.dst_id, m.type)] = text
                    if m.type in (T.DOOR_SENSOR, T.GPIO_READ):
                        print("node %d: %s" % (m.dst_id, text))

            print("\nlatest readings after %.1f s:" % args.seconds)
            for (node, _), text in sorted(latest.items(), key=lambda kv: (kv[0][0], int(kv[0][1]))):
                print("  node %d: %s" % (node, text))
            print("frames per node and kind: %s" % ", ".join(
                "%d/%s=%d" % (node, k, c) for (node, k), c in sorted(counts.items())))
            s = host.stats
            print("host: %d frames received, %d dropped by the kernel, %d by full queues,"
                  " %d by the full backlog" % (s.received, s.dropped_kernel, s.dropped_queue,
                                               s.dropped_backlog))

            streams = audio_streams(frames)
            if not streams:
                raise vartel.VartelError("no audio stream received")
            for node, stream_id, mags in streams:
                bin_hz = AUDIO_BAND_HZ / len(mags)
                peak = max(range(len(mags)), key=lambda i: mags[i])
                print("audio stream %d from node %d: %d bins, peak %.3f at %.0f-%.0f Hz" % (
                    stream_id, node, len(mags), mags[peak], peak * bin_hz, (peak + 1) * bin_hz))
    except (vartel.VartelError, OSError) as e:
        print("sensor_monitor: %s" % e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
