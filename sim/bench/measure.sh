#!/usr/bin/env bash
# Idle CPU and flood throughput of vartel-sim on can0.
#   sim/bench/measure.sh SIM_BINARY [IDLE_SECONDS] [FLOOD_COUNT]
# Needs can0 (tools/vcan-run) and vavazuve on PYTHONPATH.
set -eu
sim=$1
idle_s=${2:-5}
count=${3:-20000}
here=$(cd "$(dirname "$0")" && pwd)
tick=$(getconf CLK_TCK)

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

idle() {
    local label=$1; shift
    "$sim" "$@" >/dev/null 2>&1 &
    local pid=$!
    sleep 2
    local a b
    a=$(cpu_ticks $pid)
    sleep "$idle_s"
    b=$(cpu_ticks $pid)
    kill -TERM $pid; wait $pid || true
    echo "idle ($label): $(( (b - a) * 1000 / tick )) ms CPU in $idle_s s"
}

idle "4 nodes, sensors off" --nodes 1-4 --sensors-off
idle "4 nodes, default sensor rates" --nodes 1-4

log=$(mktemp -p . sim-flood.XXXXXX)
"$sim" --nodes 1-4 --sensors-off --log-level info >/dev/null 2>"$log" &
pid=$!
sleep 2
/usr/bin/python3 "$here/flood.py" --count "$count" --node 1
kill -TERM $pid; wait $pid || true
grep "stats:" "$log"
rm -f "$log"
