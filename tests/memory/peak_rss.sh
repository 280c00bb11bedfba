#!/usr/bin/env bash
# Peak resident set of one command against a limit: `build` of a directory holding one
# 1 GiB file, or `verify` (extraction included) of a genuine package at the 200 MiB byte
# budget. The files are sparse with stretches of random data, so that both compressed and
# stored DEFLATE data go through without 1 GiB being written to the disk.
#
# Usage: peak_rss.sh build|verify <dravik-cli> <rusage_of> <limit MiB>
set -euo pipefail

if [[ $# -ne 4 || ! -x $2 || ! -x $3 ]]; then
  echo "usage: $0 build|verify <dravik-cli> <rusage_of> <limit MiB>" >&2
  exit 2
fi
mode=$1
exe=$(realpath "$2")
rusage_of=$(realpath "$3")
limit_kib=$(($4 * 1024))
mib=$((1024 * 1024))

work=$(mktemp -d "${TMPDIR:-/tmp}/dravik-rss-XXXXXX")
trap 'rm -rf "$work"' EXIT
export TMPDIR="$work/tmp"
mkdir "$TMPDIR"

# A sparse file of `size` bytes with 8 MiB of random data at each quarter (MiB-aligned).
fill() {  # path size
  truncate -s "$2" "$1"
  local k
  for k in 0 1 2 3; do
    head -c $((8 * mib)) /dev/urandom |
      dd of="$1" bs=1M seek=$((k * $2 / 4 / mib)) conv=notrunc status=none
  done
}

"$exe" keygen --out "$work/keys" >/dev/null
mkdir "$work/app"
printf '{"name":"app","version":"1"}' >"$work/app/manifest.json"
case $mode in
  build)
    fill "$work/app/big.bin" $((1024 * mib))
    what="build of a 1 GiB file"
    cmd=(build "$work/app" --key "$(echo "$work"/keys/*.signing.json)" --out "$work/app.dvp")
    ;;
  verify)
    # Four files that, with manifest.json and a signature.json of under 2 KiB, stay just
    # inside the budget.
    for i in 0 1 2 3; do fill "$work/app/blob$i.bin" $((50 * mib - 1024)); done
    "$exe" build "$work/app" --key "$(echo "$work"/keys/*.signing.json)" \
      --out "$work/app.dvp" >/dev/null
    rm -r "$work/app"
    what="verify of a package at the byte budget"
    cmd=(verify "$work/app.dvp" --pubkey "$(echo "$work"/keys/*.pub.json)")
    ;;
  *)
    echo "unknown command: $mode" >&2
    exit 2
    ;;
esac

status=0
"$rusage_of" "$work/rusage" "$exe" "${cmd[@]}" >/dev/null 2>"$work/stderr" || status=$?
if [[ $status -ne 0 ]]; then
  echo "$mode failed with status $status: $(head -c 500 "$work/stderr")" >&2
  exit 1
fi
read -r secs _ peak_kib <"$work/rusage"
echo "$what: peak RSS ${peak_kib} KiB ($((peak_kib / 1024)) MiB) in ${secs} s, limit ${limit_kib} KiB"
if ((peak_kib >= limit_kib)); then
  echo "FAIL: peak RSS ${peak_kib} KiB is not below ${limit_kib} KiB" >&2
  exit 1
fi
