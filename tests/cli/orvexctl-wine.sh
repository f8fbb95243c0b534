#!/bin/sh
# orvexctl.exe under Wine in simulation mode: the list as JSON, then a studio
# updated side by side with --all (its workers started as Windows processes).
#
#   orvexctl-wine.sh WINE-RUN PREFIX ORVEXCTL.EXE WORKDIR
run=$1
prefix=$2
exe=$3
work=$4
rm -rf "$work"
mkdir -p "$work"
cd "$work" || exit 1
"$run" "$prefix" "$exe" list --json --simulate=two-units >list.json 2>list.err
status=$?
[ $status -eq 77 ] && exit 77
[ $status -eq 0 ] || { echo "list ended with $status"; cat list.err; exit 1; }
"$run" "$prefix" "$exe" update --all --yes --json --simulate=two-units >update.json 2>update.err
status=$?
[ $status -eq 0 ] || { echo "update --all ended with $status"; cat update.err; exit 1; }
python3 - <<'CHECK' || exit 1
import json
entries = json.load(open("list.json"))["entries"]
assert [e["text"] for e in entries] == ["Orvex 16 connected via Studio A Out",
                                        "DI-ZO in Orvex 16 connected via Studio A Out",
                                        "Orvex 8 connected via Studio C Out"], entries
assert all(e["update_possible"] for e in entries), entries
update = json.load(open("update.json"))
assert update["exit_code"] == 0, update
assert [r["outcome"] for r in update["results"]] == ["updated"] * 3, update
assert [r["packets_verified"] for r in update["results"]] == [1660, 1322, 1660], update
log = open("OrvexUpdate.log", encoding="latin-1").read()
# The list's run, the survey's, then one run for each link's worker.
assert log.count("OrvexUpdate Built:") == 4, log
print("orvexctl.exe under Wine: 3 entries listed, 3 updated by 2 workers side by side")
CHECK
