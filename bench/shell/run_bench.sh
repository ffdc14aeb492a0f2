#!/bin/sh
# Runs the shell benchmarks under a virtual display and a private D-Bus session.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
export TARVILO_BIN="$1"
export NO_AT_BRIDGE=1
exec dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1200x24" node "$here/shell_bench.mjs"
