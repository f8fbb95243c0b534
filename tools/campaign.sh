#!/bin/sh
# Runs the fault campaign on every path under the virtual clock.
#
#   tools/campaign.sh                 the sampled campaign, as CI runs it
#   tools/campaign.sh --exhaustive    every fault kind at every stage and packet
#                                     index, both running banks, power dips of
#                                     several lengths, a neighbour unit that must
#                                     see no write; two processes, one per core
#   --path NAME                       only this path (midi, network, net-card, adapter, do-zaz)
#   --case N                          the exhaustive run's case N alone, with its log
#
# The exhaustive run prints one row per path and fault kind and the whole
# run's time; the rows of every case and the failing cases (what the window
# said, what boots, the last lines of the log) are left in
# build/host/campaign/. It ends non-zero when a target does not boot, the
# neighbour was written to, or a reported success boots something other than
# the new image; the new image after a reported failure is counted and listed.
set -e
cd "$(dirname "$0")/.."
root=$PWD
build=build/host
exhaustive=
path=
case=
while [ $# -gt 0 ]; do
  case "$1" in
    --exhaustive) exhaustive=1 ;;
    --path) path="$2"; shift ;;
    --case) case="$2"; shift ;;
    -h|--help) sed -n '2,18p' "$0"; exit 0 ;;
    *) echo "campaign.sh: unknown argument $1" >&2; exit 2 ;;
  esac
  shift
done

if [ ! -f "$build/build.ninja" ]; then
  cmake --preset host >/dev/null
fi
cmake --build "$build" --target campaign_tests >/dev/null
bin="$root/$build/tests/campaign_tests"

if [ -z "$exhaustive" ]; then
  ORVEX_CAMPAIGN_PATH="$path" ORVEX_CAMPAIGN_VERBOSE=0 exec "$bin" --gtest_filter='FaultCampaign.*'
fi

out="$root/$build/campaign"
rm -rf "$out" && mkdir -p "$out"
export ORVEX_CAMPAIGN=exhaustive ORVEX_CAMPAIGN_PATH="$path" ORVEX_CAMPAIGN_OUT="$out"
filter='ExhaustiveCampaign.*'
if [ -n "$case" ]; then
  ORVEX_CAMPAIGN_CASE="$case" exec "$bin" --gtest_filter="$filter"
fi

start=$(date +%s.%N)
# Each shard runs every second case, in a network namespace of its own where
# the system allows it (the network studio binds the same ports in both).
ORVEX_CAMPAIGN_SHARD=0/2 "$bin" --gtest_filter="$filter" >"$out/shard-0.log" 2>&1 &
p0=$!
ORVEX_CAMPAIGN_SHARD=1/2 "$bin" --gtest_filter="$filter" >"$out/shard-1.log" 2>&1 &
p1=$!
s0=0; s1=0
wait $p0 || s0=$?
wait $p1 || s1=$?
end=$(date +%s.%N)

for s in 0 1; do
  if [ ! -s "$out/shard-$s.tsv" ]; then
    echo "campaign.sh: shard $s wrote no rows; its output:" >&2
    tail -n 40 "$out/shard-$s.log" >&2
    exit 1
  fi
done
grep -h '^exhaustive: [0-9]* cases' "$out/shard-0.log" || true

# Columns of a case row: index, path, fault, stage, packet, where, micros, byte,
# running bank, result, boot, neighbour writes, false success, new after
# failure, other problem, missed.
cat "$out"/shard-*.tsv | sort -n >"$out/cases.tsv"
awk -F'\t' -v seconds="$(echo "$end - $start" | bc)" '
  {
    key = $2 "\t" $3
    if (!(key in runs)) order[n++] = key
    runs[key]++
    if ($10 != "success") failed[key]++
    if ($11 == "boots old") old[key]++
    if ($11 == "boots new") new[key]++
    if ($11 == "does not boot") none[key]++
    if ($12 > 0) nb[key]++
    fs[key] += $13; naf[key] += $14; other[key] += $15; missed[key] += $16
  }
  END {
    printf "%-9s %-24s %5s %7s %9s %9s %13s %9s %13s %14s %6s\n", "path", "fault", "runs", "failed", "boots old",
           "boots new", "does not boot", "neighbour", "false success", "new after fail", "missed"
    bad = 0; total = 0
    for (i = 0; i < n; i++) {
      k = order[i]; split(k, f, "\t")
      printf "%-9s %-24s %5d %7d %9d %9d %13d %9d %13d %14d %6d\n", f[1], f[2], runs[k], failed[k], old[k], new[k],
             none[k], nb[k], fs[k], naf[k], missed[k]
      bad += none[k] + nb[k] + fs[k] + other[k]; total += runs[k]
    }
    printf "campaign: %d runs in %.1f s (two processes); %d bad runs\n", total, seconds, bad
    exit bad > 0
  }' "$out/cases.tsv" && bad=0 || bad=1
cat "$out"/shard-*.failures.txt >"$out/failures.txt"
if [ -s "$out/failures.txt" ]; then
  echo "campaign: failing cases (tools/campaign.sh --exhaustive --case N replays one) in $out/failures.txt:"
  grep '^case ' "$out/failures.txt" | sed 's/^case [0-9]*: //' | sort | uniq -c
fi
[ $bad -eq 0 ] && [ $s0 -eq 0 ] && [ $s1 -eq 0 ]
