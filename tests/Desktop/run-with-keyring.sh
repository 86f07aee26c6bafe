#!/bin/sh
# Runs a test program on a session bus of its own, with a GNOME keyring that
# starts unlocked (its login keyring made from a password on stdin) in a
# home folder of the run's own. Fails when a tool is missing.
set -eu
for tool in dbus-run-session gnome-keyring-daemon; do
    command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
home=$(mktemp -d /tmp/zvkeyringXXXXXX)
trap 'rm -rf "$home"' EXIT
HOME=$home XDG_DATA_HOME=$home/.local/share XDG_RUNTIME_DIR=$home/run \
    dbus-run-session -- sh -c '
        mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
        unset DISPLAY
        env=$(printf "zelvo-test-keyring\n" | gnome-keyring-daemon --unlock --components=secrets) || exit 1
        eval "export $env"
        "$@"
    ' sh "$@"
