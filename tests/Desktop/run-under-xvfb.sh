#!/bin/sh
# Runs a test program on an X server of its own (xvfb-run picks a free
# display) and a session bus of its own. Fails when a tool is missing.
set -eu
for tool in xvfb-run Xvfb xauth dbus-run-session; do
    command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
export QT_QPA_PLATFORM=xcb
# The test's own folders: the single-instance lock and socket, and settings.
run=$(mktemp -d /tmp/zvxvfbXXXXXX)
trap 'rm -rf "$run"' EXIT
chmod 700 "$run"
export XDG_RUNTIME_DIR=$run
exec_status=0
dbus-run-session -- xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" "$@" || exec_status=$?
exit $exec_status
