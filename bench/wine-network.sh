#!/bin/sh
# The network row under Wine beside the native one, measured in the same run:
# the real OrvexUpdate.exe in simulation mode updates the Orvex 16 of the
# update bench's network studio (bench/network-zero.toml: zero device time,
# the embedded 212 KB image) by itself, and the studio's summary gives the
# seconds from the erase to the completion; the native figure is the update
# bench's "network" row. Each is run RUNS times (default 3); the medians and
# their ratio are printed (target: Wine within 2 times native) and written to
# build/bench/wine-network.json.
#
#   bench/wine-network.sh [RUNS]
set -e
cd "$(dirname "$0")/.."
root=$PWD
runs=${1:-3}
if /usr/lib/wine/wine --version >/dev/null 2>&1; then preset=win32; else preset=win64; fi
cmake --preset $preset >/dev/null
cmake --build --preset $preset --target OrvexUpdate >/dev/null
exe=$root/build/$preset/updater/OrvexUpdate.exe
studio=$(echo "Z:$root/bench/network-zero.toml" | tr / '\\')
out=$root/build/bench
mkdir -p "$out"
native="" wine=""
i=0
while [ $i -lt "$runs" ]; do
  i=$((i + 1))
  tools/bench.sh --only network >/dev/null 2>&1
  n=$(python3 -c "import json; print(json.load(open('$out/update-bench.json'))['rows']['network']['seconds'])")
  run=$out/wine-network-run
  rm -rf "$run" && mkdir -p "$run" && cd "$run"
  # The program binds UDP port 5646: one such run on the machine at a time.
  flock /tmp/orvex-udp5646.lock "$root/tools/wine-run.sh" "$root/build/$preset/wineprefix" "$exe" "-simulate=$studio" \
    -autoanswer -autoupdate 2>wine-stderr.log || true
  cd "$root"
  w=$(grep "Simulated studio: summary:" "$run/OrvexUpdate.log" | grep "1660 packets written and 1660 verified" |
      tr -d '\r' | sed 's/.*verified, \([0-9.]*\) s$/\1/')
  [ -n "$w" ] || { echo "FAILED: the update under Wine did not complete (see $run/OrvexUpdate.log)"; exit 1; }
  echo "run $i: native $n s, Wine ($preset) $w s"
  native="$native $n" wine="$wine $w"
done
python3 - "$out/wine-network.json" "$preset" $native -- $wine <<'PY'
import json, statistics, sys
path, preset, rest = sys.argv[1], sys.argv[2], sys.argv[3:]
split = rest.index("--")
native, wine = [float(v) for v in rest[:split]], [float(v) for v in rest[split + 1:]]
n, w = statistics.median(native), statistics.median(wine)
print(f"network row: native {n:.2f} s, under Wine ({preset}) {w:.1f} s, ratio {w / n:.2f} (target <= 2)")
json.dump({"native_seconds": native, "wine_seconds": wine, "native_median": n, "wine_median": w,
           "ratio": w / n, "target_met": w / n <= 2, "preset": preset}, open(path, "w"), indent=2)
print(f"figures written to {path}")
PY
