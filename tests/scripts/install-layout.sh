#!/usr/bin/env bash
# `cmake --install` of a built tree into a prefix of its own, as a user or a
# package installs it: the two programs, the launcher entry with the zelvo:
# scheme and the package type, the MIME type, the icon and the client's
# pages, each where Debian's layout and the desktop look for them.
#   install-layout.sh path/to/cmake path/to/build-tree
set -euo pipefail
cmake=$1; tree=$2
for tool in desktop-file-validate xmllint update-mime-database; do
    command -v $tool >/dev/null || { echo "missing $tool"; exit 1; }
done
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
"$cmake" --install "$tree" --prefix "$prefix" >"$prefix.log" 2>&1 || { cat "$prefix.log"; rm -f "$prefix.log"; exit 1; }
rm -f "$prefix.log"
fail=0
for f in bin/zelvod bin/zelvo share/applications/zelvo.desktop share/mime/packages/zelvo.xml \
         share/icons/hicolor/scalable/apps/zelvo.svg share/zelvo/defaultAdBanner.html; do
    [ -e "$prefix/$f" ] || { echo "FAIL not installed: $f"; fail=1; }
done
[ -x "$prefix/bin/zelvod" ] && [ -x "$prefix/bin/zelvo" ] || { echo "FAIL the programs are not executable"; fail=1; }
desktop-file-validate "$prefix/share/applications/zelvo.desktop" || { echo "FAIL the launcher entry"; fail=1; }
grep -q '^MimeType=.*x-scheme-handler/zelvo;' "$prefix/share/applications/zelvo.desktop" ||
    { echo "FAIL the entry does not take zelvo: links"; fail=1; }
grep -q '^Icon=zelvo$' "$prefix/share/applications/zelvo.desktop" || { echo "FAIL the entry names another icon"; fail=1; }
xmllint --noout "$prefix/share/icons/hicolor/scalable/apps/zelvo.svg" || { echo "FAIL the icon"; fail=1; }
# The package type, as the desktop's MIME database takes it.
update-mime-database "$prefix/share/mime" 2>/dev/null
grep -q '\*\.zelvo' "$prefix/share/mime/globs" || { echo "FAIL *.zelvo is not the package type"; fail=1; }
"$prefix/bin/zelvod" --help | grep -q "usage: zelvod" || { echo "FAIL the installed zelvod"; fail=1; }
[ "$fail" = 0 ] && echo "installed: $(cd "$prefix" && find . -type f | wc -l) files under the prefix"
exit $fail
