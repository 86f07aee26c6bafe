#!/bin/sh
# Compiler launcher of a target compiled with -fsyntax-only: runs the compile
# command it is given (its arguments), then touches the object file that the
# command names after -o and the compiler never writes, so that ninja finds
# the unit up to date until one of its headers changes.
out=""
prev=""
for arg in "$@"; do
    [ "$prev" = "-o" ] && out=$arg
    prev=$arg
done
"$@" || exit
[ -z "$out" ] || touch "$out"
