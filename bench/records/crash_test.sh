#!/usr/bin/env bash
# Kills a process with SIGKILL while it saves records (save_sidecar with the
# JPEG mirror, the real code path) and checks after every kill that no record
# is lost or torn and no photo changed beyond its XMP rating and label; counts
# the temporaries left and the photos whose XMP disagrees with their record;
# then saves every record once more and requires every photo in step and no
# temporary anywhere.
#
#   bench/records/crash_test.sh [KILLS] [DRIVER] [WORKDIR]
#
# DRIVER defaults to build/bench/records/records_crash_driver (build it with
# `cmake --build build --target records_crash_driver`). Takes about a minute
# for 100 kills. NAMED=1 runs the driver as on a file system without unnamed
# files (O_TMPFILE refused through a preloaded library): kills then leave
# named temporaries, which must all be ones the browse sweep removes.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
kills=${1:-100}
driver=${2:-$root/build/bench/records/records_crash_driver}
work=${3:-$(mktemp -d "${TMPDIR:-/tmp}/tarvilo-crash.XXXXXX")}
[ -x "$driver" ] || { echo "crash test: no driver at $driver" >&2; exit 2; }
preload=""
if [ "${NAMED:-0}" = 1 ]; then
  preload=$(dirname "$driver")/librecords_no_tmpfile.so
  [ -f "$preload" ] || { echo "crash test: no $preload" >&2; exit 2; }
fi

"$driver" init "$work" 24
failures=0
temps_before=0
temps_left=0
kills_out_of_step=0
kills_with_temps=0
for ((k = 1; k <= kills; k++)); do
  LD_PRELOAD=$preload "$driver" run "$work" "$k" 2>"$work/run.err" &
  pid=$!
  # Somewhere in the middle of a save: saves take a few milliseconds each.
  sleep "0.$(printf '%03d' $((RANDOM % 400 + 100)))"
  kill -KILL "$pid"
  wait "$pid" 2>/dev/null || true
  if [ -s "$work/run.err" ]; then
    echo "crash test: the driver failed on its own:" >&2
    cat "$work/run.err" >&2
    exit 1
  fi
  if ! line=$("$driver" check "$work" 2>"$work/check.err"); then
    failures=$((failures + 1))
    echo "kill $k: $line" >&2
    cat "$work/check.err" >&2
  fi
  t=$(sed -E 's/.*"temporaries":([0-9]+).*/\1/' <<<"$line")
  o=$(sed -E 's/.*"outOfStep":([0-9]+).*/\1/' <<<"$line")
  # Temporaries stay until the sweep (they are younger than its age limit),
  # so a kill that left some shows as a rise in the count.
  [ "$o" -gt 0 ] && kills_out_of_step=$((kills_out_of_step + 1))
  if [ "$t" -gt "$temps_before" ]; then
    kills_with_temps=$((kills_with_temps + 1))
    temps_left=$((temps_left + t - temps_before))
  fi
  temps_before=$t
done
echo "after $kills kills: $line"
echo "kills that left a temporary: $kills_with_temps (temporaries left in all: $temps_left)"
echo "checks that found a photo whose XMP disagreed with its record (a kill between the two writes; the next save of that photo repairs it): $kills_out_of_step"
# What the sweep of a browsed folder removes once the temporaries are stale.
if ! swept=$("$driver" sweep "$work" 2>"$work/sweep.err"); then
  failures=$((failures + 1))
fi
echo "sweep of the browsed folder: $swept"
sed 's/^/  /' "$work/sweep.err"
if ! final=$(LD_PRELOAD=$preload "$driver" repair "$work" 2>"$work/check.err"); then
  failures=$((failures + 1))
  cat "$work/check.err" >&2
fi
echo "after one more save of every record: $final"
if command -v exiftool >/dev/null 2>&1; then
  # exiftool's reading of every photo against its record.
  disagree=0
  for photo in "$work"/photos/*.jpg; do
    rec="$work/photos/tarvilo/$(basename "$photo").json"
    [ -f "$rec" ] || continue
    want=$(python3 -c 'import json,sys; r=json.load(open(sys.argv[1])); print(min(r["rating"],5), {"red":"Red","yellow":"Yellow","green":"Green","blue":"Blue","purple":"Purple"}.get(r.get("label") or "", ""))' "$rec")
    got=$(exiftool -s3 -XMP:Rating -XMP:Label "$photo" | tr '\n' ' ' | sed 's/ $//')
    [ "$(echo $want)" = "$(echo $got)" ] || { disagree=$((disagree + 1)); echo "$photo: record '$want', exiftool '$got'" >&2; }
  done
  echo "exiftool disagreements with the records: $disagree"
  [ "$disagree" -eq 0 ] || failures=$((failures + 1))
fi
if [ "$failures" -ne 0 ]; then
  echo "crash test FAILED ($failures failing checks); work folder kept: $work" >&2
  exit 1
fi
rm -rf "$work"
echo "crash test passed"
