#!/bin/sh
# Runs a test program on an X server of its own (xvfb-run picks a free
# display) and a session bus of its own. Fails when a tool is missing.
set -eu
for tool in xvfb-run Xvfb xauth dbus-run-session; do
    command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
export QT_QPA_PLATFORM=xcb
# xkbcommon reads the keymap the X server sends with strndup over a buffer
# that is not NUL-terminated, within its bounds; AddressSanitizer's strict
# string checks take that for an overflow in every program that opens a
# display. Our own code keeps every other check.
if [ -n "${ASAN_OPTIONS:-}" ]; then
    export ASAN_OPTIONS="$ASAN_OPTIONS:strict_string_checks=0"
    # The web view's engine is Chromium, built without the sanitizer: it
    # frees objects by a base type of another size, and it and the GL
    # driver it loads (and unloads, so its frames have no name) leave
    # allocations at exit. Only the web view's own test program is run so;
    # the leak checks of our code are the other programs'.
    if [ -n "${ZV_WEB_ENGINE_TEST:-}" ]; then
        export ASAN_OPTIONS="$ASAN_OPTIONS:new_delete_type_mismatch=0:detect_leaks=0"
    fi
fi
# The web view's engine (Chromium) starts as root only without its sandbox;
# a user's client never runs as root, but a test run may.
if [ "$(id -u)" = 0 ]; then
    export QTWEBENGINE_DISABLE_SANDBOX=1
fi
# Our widgets paint without OpenGL; only the web view's engine needs it.
if [ -z "${ZV_WEB_ENGINE_TEST:-}" ]; then
    export QT_XCB_GL_INTEGRATION=none
fi
# The test's own folders: the single-instance lock and socket, and settings.
run=$(mktemp -d /tmp/zvxvfbXXXXXX)
trap 'rm -rf "$run"' EXIT
chmod 700 "$run"
export XDG_RUNTIME_DIR=$run
exec_status=0
# xvfb-run -a looks for a free display from 99 up; two started at once can
# pick the same one, so the X tests take turns (a ctest lock). A long test
# may instead search from a base of its own (ZV_XVFB_DISPLAY_BASE), far from
# the others', and run beside them.
servernum=${ZV_XVFB_DISPLAY_BASE:-99}
dbus-run-session -- xvfb-run -n "$servernum" -a -s "-screen 0 1280x1024x24 -nolisten tcp" "$@" || exec_status=$?
exit $exec_status
