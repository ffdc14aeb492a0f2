#!/bin/sh
# Runs the main window's benchmarks under a virtual display and a private
# D-Bus session: run_bench.sh <tarvilo> <fixture generator> [jpeg|grain|mixed|nef|settle|settle-grain|opening|grid ...]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
export TARVILO_BIN="$1"
export TARVILO_FIXTURE_GEN="$2"
shift 2
export NO_AT_BRIDGE=1
# No auto-repeat on the virtual display (-r): a loaded server would add
# presses between a press and its release.
exec dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1200x24 -r" node "$here/ui_bench.mjs" "$@"
