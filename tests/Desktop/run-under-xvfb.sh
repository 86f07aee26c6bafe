#!/bin/sh
# Runs a test program on an X server of its own (xvfb-run picks a free
# display). Fails when Xvfb is missing.
set -eu
for tool in xvfb-run Xvfb xauth; do
    command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
export QT_QPA_PLATFORM=xcb
exec xvfb-run -a -s "-screen 0 1280x1024x24" "$@"
