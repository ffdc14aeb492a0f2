#!/bin/sh
# Runs the end-to-end journeys under a virtual display and a private D-Bus
# session (the single-instance guard needs a session bus).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
export TARVILO_BIN="$1"
export TARVILO_E2E_ARTIFACTS="$2"
mkdir -p "$TARVILO_E2E_ARTIFACTS"
# No accessibility bus: it only slows a headless start.
export NO_AT_BRIDGE=1
# No auto-repeat on the virtual display (-r): on a loaded machine the server
# can see a pressed key held past the repeat delay and type it twice. The
# journeys make their own repeats (xkeys.py --repeat).
exec dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1200x24 -r" \
  node --test --test-concurrency=1 --test-timeout=$((180000 * ${TARVILO_E2E_SLOWDOWN:-4})) "$here"/*.test.mjs
