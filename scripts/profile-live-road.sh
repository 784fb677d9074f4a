#!/bin/bash
# Profiles the engine while the live-road benchmark records: eight simulated
# interfaces at 1000 Hz to one client. Needs a Release build folder with the
# benchmarks (default build-bench) and linux-perf.
#   scripts/profile-live-road.sh [build folder] [seconds]
# Prints the engine's CPU share and switches per second over the window
# (perf stat, the whole process), then the share of each thread role and the
# functions that cost most (perf record, call graphs per thread).
set -u
build=${1:-build-bench}
seconds=${2:-8}
out=$(mktemp -d)
cd "$(dirname "$0")/.."
ONDARA_BENCH_RECORDING_S=$((2 * seconds + 12)) "$build/bench/ondara_bench" --benchmark_filter='BM_EngineLiveRoad/' \
    > "$out/bench.txt" 2>&1 &
bench=$!
engine=
for _ in $(seq 1 200); do
    engine=$(pgrep -P "$bench" -x ondara || true)
    [ -n "$engine" ] && break
    sleep 0.1
done
[ -n "$engine" ] || { echo "the engine did not start"; exit 1; }
# Bound, idle 3 s, started: recording from about 5 s on.
sleep 9
perf stat -e task-clock,context-switches,cpu-migrations -p "$engine" -- sleep "$seconds" 2> "$out/stat.txt"
perf record -q -e cpu-clock -F 4000 --call-graph dwarf,16384 -p "$engine" -o "$out/perf.data" -- sleep "$seconds" \
    > /dev/null 2>&1
wait "$bench" || true
grep -E "task-clock|context-switches|cpu-migrations|elapsed" "$out/stat.txt"
grep "BM_EngineLiveRoad" "$out/bench.txt" || true
# Thread roles by the outermost function of this program on their stacks.
perf report -i "$out/perf.data" -g none --no-children --sort dso --stdio 2> /dev/null | grep -E "^ +[0-9]" | head -8
perf script -i "$out/perf.data" -F tid,ip,sym 2> /dev/null | python3 -c '
import collections, re, sys
roles = ("recordingLoop", "workerLoop", "getRecordedData", "CWebServer::run")
count = collections.Counter(); kernel = collections.Counter(); total = 0; stack = []; leaf = None
def flush():
    global total
    if not stack: return
    total += 1
    role = next((r for r in roles if any(r in f for f in stack)), "other")
    count[role] += 1
    if leaf and leaf.startswith("ffffffff"): kernel[role] += 1
for line in sys.stdin:
    if not line.strip():
        flush(); stack = []; leaf = None
    elif line.strip().isdigit():
        stack = []; leaf = None
    else:
        parts = line.split(None, 1)
        if leaf is None: leaf = parts[0]
        stack.append(parts[1] if len(parts) > 1 else "")
flush()
print("samples per thread role (share, of it in the kernel):")
for role, n in count.most_common():
    print(f"  {role:18s} {100 * n / max(total, 1):5.1f}%  kernel {100 * kernel[role] / max(n, 1):5.1f}%")
'
perf report -i "$out/perf.data" -g none --no-children --sort sym --stdio 2> /dev/null | grep -E "^ +[0-9]" | head -25
echo "perf data: $out/perf.data"
