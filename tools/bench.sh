#!/bin/sh
# Builds the benchmarks in a release build of their own and runs them: full
# updates on every path through the updater's own programming sequence (a
# table, and the same figures as JSON), the default studio's update through
# the real OrvexUpdate.exe under Wine (and the network row's studio, beside
# the native network row), then the SZDD expander's throughput.
#
#   tools/bench.sh [--only ROW]      ROW: midi-din, midi-default, midi-default-wine, midi-unpaced, network,
#                                         network-wine, adapter, do-zaz, rack, jack, cpu; wine: both rows under Wine
#
# The jack rows run the real orvexctl against the studio process on a JACK
# server of their own: the floor the JACK period sets for an update's
# exchanges, and eight units on DIN-paced port pairs with --all.
#
# The cpu row is one whole DIN-paced update (orvexctl's code in one process)
# with its processor time against its wall time, natively and under Wine.
#
# Figures land in build/bench/update-bench.json, build/bench/szdd-bench.json,
# build/bench/rack-bench.json (orvexctl updating a rack with --all) and
# build/bench/jack-bench.json.
set -e
cd "$(dirname "$0")/.."
root=$PWD
build=build/bench
only=
[ "$1" = --only ] && only=$2
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVEX_TARGET=host >/dev/null
fi
cmake --build "$build" -j2 --target update_bench szdd_bench rack_bench orvexctl cpu_bench jack_bench orvex_studio >/dev/null
rack() { "$build/bench/rack_bench" "$build/cli/orvexctl" --json "$build/rack-bench.json"; }
[ "$only" = rack ] && { rack; exit 0; }
jack() { "$build/bench/jack_bench" "$build/cli/orvexctl" "$build/sim/orvex-studio" --json "$build/jack-bench.json"; }
[ "$only" = jack ] && { jack; exit 0; }

# The same program under Wine, built alone from a Windows preset (the process's
# own times from GetProcessTimes; Wine's server works for it outside them).
cpu_wine() {
  if /usr/lib/wine/wine --version >/dev/null 2>&1; then preset=win32; else preset=win64; fi
  if ! /usr/lib/wine/wine64 --version >/dev/null 2>&1; then echo "cpu-wine: skipped (no Wine)"; return 0; fi
  [ -f "build/$preset/build.ninja" ] || cmake --preset $preset >/dev/null
  cmake --build "build/$preset" --target cpu_bench >/dev/null
  run=$root/$build/wine-cpu
  rm -rf "$run" && mkdir -p "$run"
  (cd "$run" && "$root/tools/wine-run.sh" "$root/build/$preset/wineprefix" "$root/build/$preset/bench/cpu_bench.exe" \
     --json cpu-bench.json 2>wine-stderr.log | tr -d '\r' | sed 's/^cpu     /cpu-wine/') || true
  [ -f "$run/cpu-bench.json" ] && cp "$run/cpu-bench.json" "$build/cpu-bench-wine.json"
}
cpu() {
  "$build/bench/cpu_bench" --json "$build/cpu-bench.json"
  cpu_wine
}
[ "$only" = cpu ] && { cpu; exit 0; }
"$build/bench/update_bench" --json "$build/update-bench.json" "$@"

# The same studio through the real program under Wine: the studio's own
# summary times the update from the start of the erase to its completion.
wine_row() {
  if /usr/lib/wine/wine --version >/dev/null 2>&1; then preset=win32; else preset=win64; fi
  if ! /usr/lib/wine/wine64 --version >/dev/null 2>&1; then echo "midi-default-wine: skipped (no Wine)"; return 0; fi
  cmake --preset $preset >/dev/null
  cmake --build --preset $preset --target OrvexUpdate >/dev/null
  run=$root/$build/wine-default
  rm -rf "$run" && mkdir -p "$run"
  (cd "$run" && "$root/tools/wine-run.sh" "$root/build/$preset/wineprefix" "$root/build/$preset/updater/OrvexUpdate.exe" \
     -simulate=default -autoanswer -autoupdate 2>wine-stderr.log) || true
  summary=$(tr -d '\r' <"$run/OrvexUpdate.log" | sed -n 's/.*Simulated studio: summary: //p' | tail -n 1)
  # The unit's own time: a 4 s erase and 1 ms for each of the image's 1,660 packets (an unpaced cable adds nothing).
  python3 - "$summary" "$root/$build/update-bench.json" "$run/OrvexUpdate.log" <<'PY'
import json, re, sys
summary, path, log = sys.argv[1:4]
m = re.search(r"(\d+) packets written and (\d+) verified, ([\d.]+) s$", summary)
bound = 4.0 + 1660 * 0.001
row = {"path": "MIDI, unpaced, erase 4 s, 1 ms/packet (the default studio), OrvexUpdate.exe under Wine",
       "target": "measured / unit's time <= 1.3", "lower_bound_seconds": bound, "log": log}
if m and m.group(1) == m.group(2) == "1660":
    seconds = float(m.group(3))
    row.update(success=True, seconds=seconds, ratio=seconds / bound, target_met=seconds / bound <= 1.3)
    print("%-16s %-9s %-4s %9.1f %9.2f %7.3f  %s" % ("midi-default-wine", "success", "yes" if row["target_met"] else "no",
                                                     seconds, bound, seconds / bound, row["target"]))
else:
    row.update(success=False, target_met=False, note=summary or "no summary in " + log)
    print("%-16s FAILED    no   %s" % ("midi-default-wine", row["note"]))
with open(path) as f:
    figures = json.load(f)
figures.setdefault("rows", {})["midi-default-wine"] = row
with open(path, "w") as f:
    json.dump(figures, f, indent=2)
PY
}
case "$only" in ""|midi-default*|wine) wine_row ;; esac

# The network row's studio (bench/network-zero.toml: zero device time) through
# the real program under Wine, against the native network row of the same run.
network_wine_row() {
  if /usr/lib/wine/wine --version >/dev/null 2>&1; then preset=win32; else preset=win64; fi
  if ! /usr/lib/wine/wine64 --version >/dev/null 2>&1; then echo "network-wine: skipped (no Wine)"; return 0; fi
  python3 -c "import json,sys; sys.exit('network' not in json.load(open('$build/update-bench.json')).get('rows', {}))" ||
    "$build/bench/update_bench" --json "$build/update-bench.json" --only network >/dev/null
  cmake --preset $preset >/dev/null
  cmake --build --preset $preset --target OrvexUpdate >/dev/null
  run=$root/$build/wine-network
  rm -rf "$run" && mkdir -p "$run"
  studio=$(echo "Z:$root/bench/network-zero.toml" | tr / '\\')
  # The program binds UDP port 5646: one such run on the machine at a time.
  (cd "$run" && flock /tmp/orvex-udp5646.lock "$root/tools/wine-run.sh" "$root/build/$preset/wineprefix" \
     "$root/build/$preset/updater/OrvexUpdate.exe" "-simulate=$studio" -autoanswer -autoupdate 2>wine-stderr.log) || true
  summary=$(tr -d '\r' <"$run/OrvexUpdate.log" | sed -n 's/.*Simulated studio: summary: //p' | tail -n 1)
  python3 - "$summary" "$root/$build/update-bench.json" "$run/OrvexUpdate.log" <<'PY'
import json, re, sys
summary, path, log = sys.argv[1:4]
with open(path) as f:
    figures = json.load(f)
native = figures["rows"]["network"]["seconds"]
m = re.search(r"(\d+) packets written and (\d+) verified, ([\d.]+) s$", summary)
row = {"path": "network, real UDP on loopback, zero device time, OrvexUpdate.exe under Wine",
       "target": "measured / native network row <= 2", "lower_bound_seconds": native, "log": log}
if m and m.group(1) == m.group(2) == "1660":
    seconds = float(m.group(3))
    row.update(success=True, seconds=seconds, ratio=seconds / native, target_met=seconds / native <= 2)
    print("%-16s %-9s %-4s %9.1f %9.2f %7.3f  %s" % ("network-wine", "success", "yes" if row["target_met"] else "no",
                                                     seconds, native, seconds / native, row["target"]))
else:
    row.update(success=False, target_met=False, note=summary or "no summary in " + log)
    print("%-16s FAILED    no   %s" % ("network-wine", row["note"]))
figures["rows"]["network-wine"] = row
with open(path, "w") as f:
    json.dump(figures, f, indent=2)
PY
}
case "$only" in ""|network-wine|wine) network_wine_row ;; esac

[ -n "$only" ] && exit 0
echo
"$build/bench/szdd_bench" --benchmark_out="$build/szdd-bench.json" --benchmark_out_format=json
echo
rack
echo
jack
echo
cpu
