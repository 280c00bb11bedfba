#!/bin/sh
# Usage: localize.sh <nm> <objcopy> <in.o> <out.o>
# Copies the object with every defined global symbol made local except those of the public
# interface (dvp::v0, with its type information and virtual tables).
set -eu
nm=$1 objcopy=$2 in=$3 out=$4
"$nm" -g --defined-only -P "$in" | cut -d' ' -f1 >"$out.all"
"$nm" -g --defined-only -P -C "$in" >"$out.readable"
paste -d'\t' "$out.all" "$out.readable" |
  grep -E "$(printf '\t')((typeinfo|typeinfo name|vtable|VTT|guard variable) for )?dvp::v0::" |
  cut -f1 >"$out.keep" || true
"$objcopy" --keep-global-symbols="$out.keep" "$in" "$out"
rm -f "$out.all" "$out.readable"
