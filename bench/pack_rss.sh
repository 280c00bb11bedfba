#!/usr/bin/env bash
# Packs a directory holding one 1 GiB file and reports the wall time and the peak
# resident set of the build. Packing streams every file, so the peak must stay below
# 32 MiB whatever the file size; the script fails when it does not.
#
# Usage: bench/pack_rss.sh <path to dravik-cli> [sparse|random]
#   sparse (default): a 1 GiB hole, quick to make, compresses to almost nothing
#   random: 1 GiB from /dev/urandom, exercises DEFLATE on incompressible data
set -euo pipefail

if [[ $# -lt 1 || ! -x $1 ]]; then
  echo "usage: $0 <path to dravik-cli> [sparse|random]" >&2
  exit 2
fi
exe=$(realpath "$1")
mode=${2:-sparse}
limit_kib=$((32 * 1024))
size=$((1024 * 1024 * 1024))

work=$(mktemp -d "${TMPDIR:-/tmp}/dravik-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT

mkdir "$work/app"
printf '{"name":"bench","version":"1.0.0"}' >"$work/app/manifest.json"
case $mode in
  sparse) truncate -s "$size" "$work/app/big.bin" ;;
  random) head -c "$size" /dev/urandom >"$work/app/big.bin" ;;
  *) echo "unknown data mode: $mode" >&2; exit 2 ;;
esac

"$exe" keygen --out "$work/keys" >/dev/null
key=$(echo "$work"/keys/*.signing.json)

# Peak RSS of the build process alone, measured by bench/rusage_of beside the executable
# when it is built (a child of the Python fallback starts with the interpreter's size).
rusage_of=$(dirname "$exe")/bench/rusage_of
if [[ -x $rusage_of ]]; then
  status=0
  "$rusage_of" "$work/rusage" "$exe" build "$work/app" --key "$key" --out "$work/bench.dvp" \
    >/dev/null || status=$?
  read -r secs _ peak_kib <"$work/rusage"
  secs=$(printf '%.2f' "$secs")
else
  measure='
import resource, subprocess, sys, time
start = time.monotonic()
r = subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL)
elapsed = time.monotonic() - start
print(r.returncode, f"{elapsed:.2f}", resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)
'
  read -r status secs peak_kib < <(python3 -c "$measure" \
    "$exe" build "$work/app" --key "$key" --out "$work/bench.dvp")
fi
if [[ $status -ne 0 ]]; then
  echo "build failed with status $status" >&2
  exit 1
fi

pkg_bytes=$(stat -c %s "$work/bench.dvp")
echo "pack 1 GiB ($mode): ${secs} s, peak RSS ${peak_kib} KiB ($((peak_kib / 1024)) MiB), package ${pkg_bytes} bytes"
if ((peak_kib >= limit_kib)); then
  echo "FAIL: peak RSS ${peak_kib} KiB is not below ${limit_kib} KiB" >&2
  exit 1
fi
