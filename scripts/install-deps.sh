#!/usr/bin/env bash
# Installs the Debian packages of the given lists of scripts/packages.d (all
# of them when none is named) that are missing. Quiet and quick when
# everything is present; safe to run any number of times.
#   install-deps.sh [LIST...]      e.g. install-deps.sh run
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

lists=()
if [ $# -eq 0 ]; then
    lists=("$here"/packages.d/*.txt)
else
    for name in "$@"; do
        [ -f "$here/packages.d/$name.txt" ] || { echo "install-deps: no list $name in $here/packages.d" >&2; exit 2; }
        lists+=("$here/packages.d/$name.txt")
    done
fi
wanted=$(cat "${lists[@]}" | sed -e 's/#.*//' -e 's/[[:space:]]//g' | grep -v '^$' | sort -u)
missing=()
for pkg in $wanted; do
    status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
    [ "$status" = "install ok installed" ] || missing+=("$pkg")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "install-deps: installing ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
