#!/usr/bin/env bash
# Kills the program with SIGKILL in the middle of its work on files and
# checks what each kill left behind, then runs the same operation again and
# checks that it finishes the work and leaves nothing of ours behind.
#
#   bench/records/crash_test.sh [SCENARIO...]
#
# Scenarios (all by default):
#   records       saves with the JPEG rating mirror (KILLS_RECORDS kills, 100)
#   copy, move    photos with their records into another folder of the disk
#   copy-across, move-across   the same from /dev/shm to the disk
#   backup        a backup of a folder tree's edit data
#   restore       a restore of a nested backup over another state of the tree
#   nksc          the NX Studio export, over new and existing edit files
# Each file scenario gets KILLS kills (40) at random moments of the
# operation, then one kill before and one after each of its file-system
# calls of each kind (renames, links, unlinks, folder creations, flushes,
# file creations; up to 8 calls of a kind, spread from the first to the
# last) through a preloaded library (kill_at_preload.c).
#
# After a kill: no photo or record lost, none torn, every record beside its
# photo, a copy's source untouched, a backup leaves the edit data alone, a
# restore leaves each record old or restored (never neither, and never
# without a whole backup of the old state). After running the operation
# again: the work done once (no photo in two places), nothing of ours left
# (temporaries, staging folders, records without photos).
#
# DRIVER defaults to build/bench/records/records_crash_driver (cmake --build
# build --target records_crash_driver); WORK to a fresh temporary folder.
# NAMED=1 runs as on a file system without unnamed files (O_TMPFILE refused),
# where kills leave named temporaries. FIXED=0 skips the fixed kills.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
driver=${DRIVER:-$root/build/bench/records/records_crash_driver}
work=${WORK:-$(mktemp -d "${TMPDIR:-/tmp}/tarvilo-crash.XXXXXX")}
kills=${KILLS:-40}
[ -x "$driver" ] || { echo "crash test: no driver at $driver" >&2; exit 2; }
libs=$(dirname "$driver")
shim=$libs/librecords_kill_at.so
[ -f "$shim" ] || { echo "crash test: no $shim" >&2; exit 2; }
preload=$shim
if [ "${NAMED:-0}" = 1 ]; then
  [ -f "$libs/librecords_no_tmpfile.so" ] || { echo "crash test: no $libs/librecords_no_tmpfile.so" >&2; exit 2; }
  preload="$shim $libs/librecords_no_tmpfile.so"
fi
scenarios=("$@")
[ ${#scenarios[@]} -gt 0 ] || scenarios=(records copy move copy-across move-across backup restore nksc)
failures=0
shm_roots=()
cleanup() { for d in "${shm_roots[@]}"; do rm -rf "$d"; done; }
trap cleanup EXIT

now_ms() { echo $(($(date +%s%N) / 1000000)); }

# The keys of a findings line whose count is not zero.
nonzero_keys() { grep -oE '"[A-Za-z]+":[1-9][0-9]*' <<<"$1" | cut -d'"' -f2 | tr '\n' ' '; }

# ---- saving records (the driver's loop of saves, killed at random) ----
records_test() {
  local dir=$work/records k pid line t o
  local kill_count=${KILLS_RECORDS:-100} temps_before=0 temps_left=0 out_of_step=0 with_temps=0
  mkdir -p "$dir"
  "$driver" records init "$dir" 24
  for ((k = 1; k <= kill_count; k++)); do
    LD_PRELOAD=${preload#"$shim"} "$driver" records run "$dir" "$k" 2>"$dir/run.err" &
    pid=$!
    # Somewhere in the middle of a save: saves take a few milliseconds each.
    sleep "0.$(printf '%03d' $((RANDOM % 400 + 100)))"
    kill -KILL "$pid"
    wait "$pid" 2>/dev/null || true
    if [ -s "$dir/run.err" ]; then
      echo "records: the driver failed on its own:" >&2
      cat "$dir/run.err" >&2
      return 1
    fi
    if ! line=$("$driver" records check "$dir" 2>"$dir/check.err"); then
      failures=$((failures + 1))
      echo "records, kill $k: $line" >&2
      cat "$dir/check.err" >&2
    fi
    t=$(sed -E 's/.*"temporaries":([0-9]+).*/\1/' <<<"$line")
    o=$(sed -E 's/.*"outOfStep":([0-9]+).*/\1/' <<<"$line")
    [ "$o" -gt 0 ] && out_of_step=$((out_of_step + 1))
    if [ "$t" -gt "$temps_before" ]; then
      with_temps=$((with_temps + 1))
      temps_left=$((temps_left + t - temps_before))
    fi
    temps_before=$t
  done
  echo "records: after $kill_count kills: $line"
  echo "records: kills that left a temporary: $with_temps (temporaries left in all: $temps_left)"
  echo "records: checks that found a photo whose XMP disagreed with its record (a kill between the two writes; the next save of that photo repairs it): $out_of_step"
  local swept final
  if ! swept=$("$driver" records sweep "$dir" 2>"$dir/sweep.err"); then failures=$((failures + 1)); fi
  echo "records: sweep of the browsed folder: $swept"
  if ! final=$(LD_PRELOAD=${preload#"$shim"} "$driver" records repair "$dir" 2>"$dir/check.err"); then
    failures=$((failures + 1))
    cat "$dir/check.err" >&2
  fi
  echo "records: after one more save of every record: $final"
  if command -v exiftool >/dev/null 2>&1; then
    local disagree=0 photo rec want got
    for photo in "$dir"/photos/*.jpg; do
      rec="$dir/photos/tarvilo/$(basename "$photo").json"
      [ -f "$rec" ] || continue
      want=$(python3 -c 'import json,sys; r=json.load(open(sys.argv[1])); print(min(r["rating"],5), {"red":"Red","yellow":"Yellow","green":"Green","blue":"Blue","purple":"Purple"}.get(r.get("label") or "", ""))' "$rec")
      got=$(exiftool -s3 -XMP:Rating -XMP:Label "$photo" | tr '\n' ' ' | sed 's/ $//')
      [ "$(echo $want)" = "$(echo $got)" ] || { disagree=$((disagree + 1)); echo "$photo: record '$want', exiftool '$got'" >&2; }
    done
    echo "records: exiftool disagreements with the records: $disagree"
    [ "$disagree" -eq 0 ] || failures=$((failures + 1))
  fi
}

# ---- file operations: one trial = prepare, run (killed), check, rerun, final ----
declare -A after_kill after_rerun
trial_count=0
mid_count=0
trial_fail=0

# One trial of scenario $1 (driver scenario $2) in $3; $4 is "random MS" or
# "fixed KIND:N:WHEN".
trial() {
  local name=$1 s=$2 dir=$3 how=$4 arg=$5 pid line key status
  "$driver" "$s" prepare "$dir" 2>/dev/null
  rm -f "$dir"/started "$dir"/finished "$dir"/rerun-started "$dir"/rerun-finished
  if [ "$how" = random ]; then
    LD_PRELOAD="$preload" "$driver" "$s" run "$dir" >/dev/null 2>"$dir/run.err" &
    pid=$!
    sleep "$(printf '%d.%03d' $((arg / 1000)) $((arg % 1000)))"
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  else
    # In a subshell, whose report of the kill goes nowhere.
    (TARVILO_KILL_AT=$arg LD_PRELOAD="$preload" "$driver" "$s" run "$dir" >/dev/null 2>"$dir/run.err" || true) 2>/dev/null
  fi
  trial_count=$((trial_count + 1))
  [ -f "$dir/started" ] && [ ! -f "$dir/finished" ] && mid_count=$((mid_count + 1))
  local failed=0
  if ! line=$("$driver" "$s" check "$dir" 2>"$dir/check.err"); then
    failed=1
    echo "$name, kill $how $arg: after the kill: $line" >&2
    sed 's/^/  /' "$dir/check.err" >&2
  fi
  for key in $(nonzero_keys "$line"); do
    case $key in photos | records | files | backups) ;; *) after_kill[$key]=$((${after_kill[$key]:-0} + 1)) ;; esac
  done
  if ! LD_PRELOAD="${preload#"$shim"}" "$driver" "$s" rerun "$dir" >/dev/null 2>"$dir/rerun.err"; then
    failed=1
    after_rerun[rerunFailed]=$((${after_rerun[rerunFailed]:-0} + 1))
    echo "$name, kill $how $arg: the run again failed:" >&2
    sed 's/^/  /' "$dir/rerun.err" | head -5 >&2
  fi
  if ! line=$("$driver" "$s" final "$dir" 2>"$dir/final.err"); then
    failed=1
    echo "$name, kill $how $arg: after running again: $line" >&2
    sed 's/^/  /' "$dir/final.err" | head -10 >&2
  fi
  for key in $(nonzero_keys "$line"); do
    case $key in photos | records | files | backups) ;; *) after_rerun[$key]=$((${after_rerun[$key]:-0} + 1)) ;; esac
  done
  [ "$failed" = 0 ] || trial_fail=$((trial_fail + 1))
}

# The calls of kind $1 to kill at, of $2 in all: every one up to 8, else the
# first three, a few in between and the last two.
chosen_calls() {
  local n=$2
  if [ "$n" -le 8 ]; then seq 1 "$n"; else printf '%s\n' 1 2 3 $((n / 4)) $((n / 2)) $((3 * n / 4)) $((n - 1)) "$n" | sort -nu; fi
}

files_test() {
  local name=$1 s=$2
  shift 2
  local dir=$work/$name t0 t1 duration k kind n c when
  mkdir -p "$dir"
  "$driver" "$s" init "$dir" "$@"
  trial_count=0 mid_count=0 trial_fail=0
  after_kill=() after_rerun=()
  # One run to its end: its length spreads the random kills, its calls
  # are the fixed kills' boundaries.
  "$driver" "$s" prepare "$dir"
  t0=$(now_ms)
  TARVILO_COUNT_CALLS=$dir/counts LD_PRELOAD="$preload" "$driver" "$s" run "$dir"
  t1=$(now_ms)
  duration=$((t1 - t0 > 1 ? t1 - t0 : 1))
  for ((k = 1; k <= kills; k++)); do trial "$name" "$s" "$dir" random $((RANDOM % duration)); done
  local random_trials=$trial_count random_mid=$mid_count fixed=0
  if [ "${FIXED:-1}" = 1 ]; then
    while read -r kind c; do
      [ "$c" -gt 0 ] || continue
      for n in $(chosen_calls "$kind" "$c"); do
        for when in before after; do
          trial "$name" "$s" "$dir" fixed "$kind:$n:$when"
          fixed=$((fixed + 1))
        done
      done
    done <"$dir/counts"
  fi
  echo "$name: one uninterrupted run took ${duration} ms (load $(cut -d' ' -f1-3 /proc/loadavg)); calls: $(tr '\n' ' ' <"$dir/counts")"
  echo "$name: $random_trials kills at random moments ($random_mid inside the operation), $fixed at call boundaries; trials with a fault: $trial_fail"
  local line="" key
  for key in "${!after_kill[@]}"; do line+="$key ${after_kill[$key]}, "; done
  echo "$name:   kills after which the check counted: ${line:-nothing}"
  line=""
  for key in "${!after_rerun[@]}"; do line+="$key ${after_rerun[$key]}, "; done
  echo "$name:   after running again: ${line:-nothing}"
  failures=$((failures + trial_fail))
}

shm_root() {
  local d
  d=$(mktemp -d /dev/shm/tarvilo-crash.XXXXXX)
  shm_roots+=("$d")
  echo "$d"
}

for scenario in "${scenarios[@]}"; do
  case $scenario in
    records) records_test ;;
    copy) files_test copy copy 12 2000000 ;;
    move) files_test move move 60 200000 ;;
    copy-across) [ -d /dev/shm ] && files_test copy-across copy 12 2000000 "$(shm_root)" ;;
    move-across) [ -d /dev/shm ] && files_test move-across move 12 2000000 "$(shm_root)" ;;
    backup) files_test backup backup 8 200 ;;
    restore) files_test restore restore 8 120 ;;
    nksc) files_test nksc nksc 24 ;;
    *) echo "crash test: unknown scenario $scenario" >&2; exit 2 ;;
  esac
done
if [ "$failures" -ne 0 ]; then
  echo "crash test FAILED ($failures failing checks or trials); work folder kept: $work" >&2
  exit 1
fi
rm -rf "$work"
echo "crash test passed"
