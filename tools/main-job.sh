#!/bin/sh
# The main job: OrvexUpdate under Wine in simulation mode, updating the first
# unit of an emulated studio end to end by itself. Prints the run's log, saves
# pictures of the Ready, Programming and Done views as the user saw them, and
# ends with one line that says what happened: the unit, its old and new
# firmware, how far the update came and, when it failed, why. The exit code is
# the program's (0 success, 1 refused or failed, 2 the studio could not be set
# up), or 1 when the program said 0 but the update did not complete.
#
#   tools/main-job.sh [-o FOLDER] [SCENARIO [IMAGE-FILE]]
#
# SCENARIO is a built-in studio's name (default: "default") or the path of a
# .toml file; IMAGE-FILE a firmware image file to write instead of the
# embedded one. Relative paths are taken from the folder you are in. FOLDER
# (default: build/main-job in the repository) keeps the run's log, pictures
# and Wine's messages; the job replaces only its own files there.
set -e
caller=$PWD
usage() { sed -n 's/^#   //p' "$0"; }
out=
while [ $# -gt 0 ]; do
  case "$1" in
    -o|--out) [ $# -ge 2 ] || { usage >&2; exit 2; }; out=$2; shift 2 ;;
    -h|--help) usage; exit 0 ;;
    --) shift; break ;;
    -*) echo "main-job.sh: unknown option $1" >&2; usage >&2; exit 2 ;;
    *) break ;;
  esac
done
[ $# -le 2 ] || { usage >&2; exit 2; }
absolute() { case "$1" in /*) printf '%s\n' "$1" ;; *) printf '%s\n' "$caller/$1" ;; esac; }
scenario=${1:-default}
case "$scenario" in */*|*.toml) scenario=$(absolute "$scenario") ;; esac
image=
[ -n "${2:-}" ] && image=$(absolute "$2")

cd "$(dirname "$0")/.."
root=$PWD
run=$root/build/main-job
[ -n "$out" ] && run=$(absolute "$out")

tools/install-deps.sh
# The updater is a 32-bit program; where the kernel cannot run 32-bit code,
# the same sources built for x86-64 stand in for it.
if /usr/lib/wine/wine --version >/dev/null 2>&1; then preset=win32; else preset=win64; fi
cmake --preset $preset >/dev/null
cmake --build --preset $preset --target OrvexUpdate
exe=$root/build/$preset/updater/OrvexUpdate.exe
echo "Running $(file -b "$exe" | cut -d, -f1) $exe"
mkdir -p "$run"
cd "$run"
rm -rf pictures OrvexUpdate.log wine-stderr.log entries.txt ready.png programming.png done.png
start=$(date +%s)
status=0
# -autoanswer confirms the firmware write and every other box by itself;
# -autoupdate presses Update, then Close (or Cancel after a failure).
set -- "-simulate=$scenario" -autoanswer -autoupdate -pictures=pictures
# A Windows program reads a leading "/" as a flag: the image goes by its drive letter (Wine's Z: is /).
[ -n "$image" ] && set -- "Z:$(printf '%s' "$image" | tr / '\\')" "$@"
"$root/tools/wine-run.sh" "$root/build/$preset/wineprefix" "$exe" "$@" 2>wine-stderr.log || status=$?
seconds=$(($(date +%s) - start))

if [ ! -s OrvexUpdate.log ]; then
  # The program ended before its window: its own message went to stderr.
  message=$(tr -d '\r' <wine-stderr.log | sed -n '/^OrvexUpdate: /,$p' | grep -v -E '^([0-9a-f]{4}:|wine:)' || true)
  [ -n "$message" ] || message=$(tr -d '\r' <wine-stderr.log)
  printf '%s\n' "$message"
  printf 'FAILED: %s (program exit code %s; nothing was written; Wine'"'"'s messages in %s)\n' \
    "$(printf '%s\n' "$message" | sed 's/^OrvexUpdate: //' | grep -v '^ *$' | paste -sd ' ' -)" "$status" "$run/wine-stderr.log"
  [ $status -ne 0 ] || status=1
  exit $status
fi

echo "---- $run/OrvexUpdate.log"
tr -d '\r' <OrvexUpdate.log

# One record per log entry (continuation lines joined with " / "), without the time stamp.
entries() {
  tr -d '\r' <OrvexUpdate.log | awk '
    /^[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9] / {
      if (e != "") print e; e = substr($0, 21); next }
    { if ($0 != "") e = e " / " $0 }
    END { if (e != "") print e }'
}
entries >entries.txt

# The pictures that show each view as the user saw it: the Ready view once the
# refresh has filled it (the last one before the update starts), the
# Programming view half way through writing or through a card's download
# (else while erasing), and the Done view.
pick() {
  awk -v view="$1" '
    function file(line) { sub(/.*Picture of the window: /, "", line); gsub(/\\/, "/", line); return line }
    /^OnUpdate$/ { updating = 1 }
    /^Programming [0-9]+ Packets$|^ProgramEEPROM DO-ZAZ [0-9]+$/ { writing = 1 }
    /^Verifying [0-9]+ Packets$|^ProgramEEPROM DO-ZAZ Success|^Erase Complete$/ { if (!writing) erased = 1; writing = 0 }
    /^Picture of the window: .*-ready\.bmp$/ { if (!updating) ready = file($0) }
    /^Picture of the window: .*-programming\.bmp$/ {
      if (updating && writing && half == "") half = file($0)
      if (updating && !erased && !writing) erasing = file($0)
      if (first == "") first = file($0) }
    /^Picture of the window: .*-done\.bmp$/ { if (done == "") done = file($0) }
    END {
      if (view == "ready") print ready
      if (view == "programming") print (half != "" ? half : erasing != "" ? erasing : first)
      if (view == "done") print done }' entries.txt
}
convert=/usr/bin/convert
for view in ready programming done; do
  picture=$(pick $view)
  if [ -n "$picture" ] && [ -f "$picture" ]; then
    "$convert" "$picture" "$view.png" && echo "picture of the $view view: $run/$view.png ($picture)"
  else
    echo "no picture of the $view view"
  fi
done

# ---- what happened, in one line ----------------------------------------------
field() { sed -n "s/^$1//p" entries.txt | tail -n 1; }
summary=$(sed -n 's/^Simulated studio: summary: //p' entries.txt | grep -v 'never struck' | tail -n 1)
about=$(field 'About to program the ')
target=${about% with Firmware Version *}
newVersion=${about##* with Firmware Version }
[ -n "$about" ] || target=$(sed -n 's/^Found \(.* connected via .*\)$/\1/p' entries.txt | head -n 1)
[ -n "$target" ] || target=$(sed -n 's/^Simulated studio: \(.*\): bank 1 .*/\1/p' entries.txt | head -n 1)
oldVersion=$(field 'Current Firmware: ')
# What the unit or its card boots after the studio's power cycle.
case "$target" in
  *" in "*) booted=$(sed -n 's/^Simulated studio: power cycle: .*: its .* card boots firmware \([0-9.]*\)$/\1/p' entries.txt | head -n 1) ;;
  *) booted=$(sed -n 's/^Simulated studio: power cycle: .* boots bank [0-9]*, firmware \([0-9]*\),.*/\1/p' entries.txt | head -n 1) ;;
esac
# What the program told its user: every box but the confirmation (on failure, the reason).
reason=$(sed -n 's/^Message box answered automatically \[[^]]*\] \(.*\) -> -\{0,1\}[0-9]*$/\1/p' entries.txt |
  grep -v '^About to program the ' | sed 's/\( \/\)* *$//' | paste -sd '|' - | sed 's/|/ -- /g')

# The image the program wrote: a user's file is the confirmation's caption.
caption=$(sed -n 's/^Message box answered automatically \[\([^]]*\)\] About to program the .*/\1/p' entries.txt | tail -n 1)
case "$caption" in
  ""|"Firmware Update Confirmation") imageUsed=$(field 'New Firmware: [0-9.]* ') ;;
  *) imageUsed=$caption ;;
esac

written=no
if [ $status -eq 0 ] && grep -q -E '^(EEPROM Programming Success|ProgramEEPROM DO-ZAZ Success!)$' entries.txt &&
   grep -q '^Automatic: pressing Close$' entries.txt; then
  written=yes
fi
case "$summary" in *"not completed"*|*"does not boot"*|*"did not take"*|*"still firmware"*) written=no ;; esac
# The studio's notes (a scenario fault that never struck) come before the update's own line.
notes=$(sed -n 's/^Simulated studio: summary: \(.*never struck.*\)$/\1/p' entries.txt | paste -sd '|' - | sed 's/|/ -- /g')

if [ -n "$summary" ]; then
  what=$summary
  [ $written = no ] && [ -n "$newVersion" ] && what="$what (firmware $newVersion was to be written)"
else
  # No summary from the studio: the line is made of what the log tells.
  from=${oldVersion:-?}
  if grep -q '^ProgramEEPROM DO-ZAZ [0-9]*$' entries.txt; then
    bytes=$(sed -n 's/^ProgramEEPROM DO-ZAZ \([0-9]*\)$/\1/p' entries.txt | tail -n 1)
    if [ $written = yes ]; then far="USB download of $bytes bytes complete"; else far="USB download of $bytes bytes not completed"; fi
  elif grep -q '^Verify Complete$' entries.txt; then far="written and verified"
  elif grep -q '^Verifying [0-9]* Packets$' entries.txt; then far="$(field 'Verifying ') written, failed while reading them back"
  elif grep -q '^Programming [0-9]* Packets$' entries.txt; then far="failed while writing $(field 'Programming ')"
  elif grep -q '^Start Erase$' entries.txt; then far="failed during the erase, nothing written"
  elif grep -q '^OnUpdate$' entries.txt; then far="nothing written"
  else far="nothing written, the update was not started"
  fi
  if [ $written = yes ]; then
    what="${target:-the unit}, firmware $from -> ${booted:-${newVersion:-?}}, $far"
  else
    what="${target:-the unit}, firmware ${booted:-$from}${newVersion:+ (firmware $newVersion was to be written)}, $far"
  fi
fi

if [ $status -eq 0 ] && [ $written = yes ]; then
  printf '%s\n' "SUCCESS: $what${imageUsed:+, image $imageUsed} (whole run $seconds s)${reason:+; the program said: $reason}${notes:+; the studio noted: $notes}"
  exit 0
fi
printf '%s\n' "FAILED: $what${imageUsed:+, image $imageUsed}: ${reason:-no message}${notes:+; the studio noted: $notes} (program exit code $status; log: $run/OrvexUpdate.log)"
[ $status -ne 0 ] || status=1
exit $status
