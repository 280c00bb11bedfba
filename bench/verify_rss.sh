#!/usr/bin/env bash
# Runs verify over hostile packages (the shapes the tests reject) and reports the peak
# resident set of each run. The goal is a peak below 32 MiB whatever the input; the
# script fails when a package passes it. CTest runs it too (peak_rss_verify_hostile).
#
# Usage: bench/verify_rss.sh <path to dravik-cli>
# RUSAGE_OF names the measuring program (bench/rusage_of); by default the one built beside
# the executable, else Python measures.
set -euo pipefail

if [[ $# -lt 1 || ! -x $1 ]]; then
  echo "usage: $0 <path to dravik-cli>" >&2
  exit 2
fi
exe=$(realpath "$1")
limit_kib=$((32 * 1024))

work=$(mktemp -d "${TMPDIR:-/tmp}/dravik-bench-XXXXXX")
# Tens of thousands of directories are made and removed for the deep package: in memory
# where there is a tmpfs, as on a disk that discards freed blocks that alone takes minutes.
many_dirs=$work
if [[ -d /dev/shm && -w /dev/shm ]]; then
  many_dirs=$(mktemp -d /dev/shm/dravik-bench-XXXXXX)
fi
trap 'rm -rf "$work" "$many_dirs"' EXIT
export TMPDIR="$work/tmp"
mkdir -p "$TMPDIR" "$many_dirs/tmp"

"$exe" keygen --out "$work/keys" >/dev/null
pub=$(echo "$work"/keys/*.pub.json)

# Each package is written by Python's zipfile, streaming, so none is ever held whole.
python3 - "$work" <<'EOF'
import glob, json, struct, sys, zipfile, zlib

work = sys.argv[1]
MIB = 1024 * 1024
BUDGET = 200 * MIB
MANIFEST = b'{"name": "app", "version": "1"}'
SIGNATURE = b'{}'

def package(name, entries):
    with zipfile.ZipFile(f"{work}/{name}.dvp", "w", zipfile.ZIP_DEFLATED) as z:
        for entry, fill in entries:
            info = zipfile.ZipInfo(entry, (1980, 1, 1, 0, 0, 0))
            info.compress_type = zipfile.ZIP_DEFLATED
            with z.open(info, "w") as f:
                fill(f)

def data(b):
    return lambda f: f.write(b)

def repeat(unit, total, head=b"", tail=b""):
    def fill(f):
        f.write(head)
        left = (total - len(head) - len(tail)) // len(unit) * len(unit)
        chunk = unit * (65536 // len(unit))
        while left > 0:
            n = min(left, len(chunk))
            f.write(chunk[:n])
            left -= n
        f.write(tail)
    return fill

# manifest.json / signature.json inflating to the byte budget (a few hundred KiB packed).
package("manifest-to-budget", [("manifest.json", repeat(b" ", BUDGET - 100)),
                               ("signature.json", data(SIGNATURE))])
package("signature-to-budget", [("manifest.json", data(MANIFEST)),
                                ("signature.json", repeat(b" ", BUDGET - 100))])
# Metadata exactly at its own cap, shaped for the most memory once parsed.
MANIFEST_CAP = 256 * 1024
SIGNATURE_CAP = 8 * MIB
package("manifest-dense-json", [("manifest.json", repeat(b"0,", MANIFEST_CAP,
                                                         b'{"name": "app", "x": [', b"0]}")),
                                ("signature.json", data(SIGNATURE))])
package("manifest-entry-list", [("manifest.json", repeat(b'"",', MANIFEST_CAP,
                                                         b'{"name": "app", "entry": [', b'""]}')),
                                ("signature.json", data(SIGNATURE))])
# The trusted key's own id and key, so that the rows reach the payload and the signature check.
with open(glob.glob(f"{work}/keys/*.pub.json")[0]) as f:
    pub = json.load(f)
HEAD = (b'{"algorithm": "ed25519", "key_id": "%s", "pubkey": "%s", "signed_at": 0, '
        b'"manifest_sha256": "", "signature": "", "files": [' %
        (pub["key_id"].encode(), pub["pubkey"].encode()))
row = b'{"path": "lib/a.so", "sha256": "' + b"0" * 64 + b'"},'
package("signature-many-rows", [("manifest.json", data(MANIFEST)),
                                ("signature.json", repeat(row, SIGNATURE_CAP, HEAD,
                                                          row[:-1] + b"]}"))])
package("signature-tiny-rows", [("manifest.json", data(MANIFEST)),
                                ("signature.json", repeat(b'{"path":"","sha256":""},',
                                                          SIGNATURE_CAP, HEAD,
                                                          b'{"path":"","sha256":""}]}'))])
# One row whose path is the whole block, beside a manifest at its own cap.
package("signature-long-path", [("manifest.json", repeat(b" ", MANIFEST_CAP, MANIFEST)),
                                ("signature.json", repeat(b"p", SIGNATURE_CAP,
                                                          HEAD + b'{"path": "',
                                                          b'", "sha256": ""}]}'))])
# A value of the wrong type quoted in the reader's message, of characters it escapes.
package("signature-long-mistyped", [("manifest.json", data(MANIFEST)),
                                    ("signature.json", repeat("\u0080".encode(), SIGNATURE_CAP,
                                                              b'{"signed_at": "', b'"}'))])
package("signature-long-algorithm", [("manifest.json", data(MANIFEST)),
                                     ("signature.json", repeat(b"e", SIGNATURE_CAP,
                                                               b'{"algorithm": "',
                                                               b'", "key_id": "", "pubkey": "", '
                                                               b'"signed_at": 0, '
                                                               b'"manifest_sha256": "", '
                                                               b'"signature": "", "files": []}'))])
# A huge central directory: the most entries a plain ZIP can list, with long names.
with zipfile.ZipFile(f"{work}/many-entries.dvp", "w", zipfile.ZIP_STORED) as z:
    for i in range(65534):
        z.writestr(zipfile.ZipInfo(f"{i:05d}-" + "n" * 1900), b"")
# Just past the entry limit, every name as long as ZIP allows.
with zipfile.ZipFile(f"{work}/long-names.dvp", "w", zipfile.ZIP_STORED) as z:
    for i in range(2001):
        z.writestr(zipfile.ZipInfo(f"{i:05d}-" + "n" * 65000), b"")

# A million directory entries (they do not count against the entry limit, so every one is
# scanned) before a plausible manifest.json and signature.json: ZIP64 by its entry count.
# Written record by record, as zipfile would hold every entry in memory until it closes.
DIRS = 1_000_000
block = json.dumps({"algorithm": "ed25519", "key_id": "0123456789abcdef",
                    "pubkey": "A" * 43 + "=", "signed_at": 0, "manifest_sha256": "0" * 64,
                    "files": [], "signature": "A" * 86 + "=="}).encode()
files = [(b"manifest.json", MANIFEST), (b"signature.json", block)]
def local(name, body):
    return struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, 0, 0, 0x21, zlib.crc32(body),
                       len(body), len(body), len(name), 0) + name + body
def central(name, body, offset, attrs):
    return struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 0x031E, 20, 0, 0, 0, 0x21,
                       zlib.crc32(body), len(body), len(body), len(name), 0, 0, 0, 0, attrs,
                       offset) + name
def dir_name(i):
    return b"d%07d/" % i
with open(f"{work}/zip64-directories.dvp", "wb", buffering=1 << 20) as f:
    step = len(local(dir_name(0), b""))
    for i in range(DIRS):
        f.write(local(dir_name(i), b""))
    offsets = []
    for name, body in files:
        offsets.append(f.tell())
        f.write(local(name, body))
    cd_offset = f.tell()
    for i in range(DIRS):
        f.write(central(dir_name(i), b"", i * step, (0o40755 << 16) | 0x10))
    for (name, body), at in zip(files, offsets):
        f.write(central(name, body, at, 0o100644 << 16))
    count = DIRS + len(files)
    cd_size = f.tell() - cd_offset
    zip64_end = f.tell()
    f.write(struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, 0x032D, 45, 0, 0, count, count, cd_size,
                        cd_offset))
    f.write(struct.pack("<IIQI", 0x07064B50, 0, zip64_end, 1))
    f.write(struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 0xFFFF, 0xFFFF, cd_size, cd_offset, 0))
EOF
# A correctly signed package whose artifact header understates what it inflates to: only
# the byte budget, counted while inflating, stops it.
mkdir "$work/app"
printf '{"name":"app","version":"1"}' >"$work/app/manifest.json"
truncate -s $((200 * 1024 * 1024 + 1)) "$work/app/big.bin"
"$exe" build "$work/app" --key "$(echo "$work"/keys/*.signing.json)" \
  --out "$work/understated.dvp" >/dev/null
rm -r "$work/app"
python3 - "$work/understated.dvp" <<'EOF'
import struct, sys
# Declare 1 byte for big.bin in both its headers.
path = sys.argv[1]
b = bytearray(open(path, "rb").read())
i = 0
while (i := b.find(b"PK\x01\x02", i)) >= 0:
    if b[i + 46:i + 46 + 7] == b"big.bin":
        struct.pack_into("<I", b, i + 24, 1)
        struct.pack_into("<I", b, struct.unpack_from("<I", b, i + 42)[0] + 22, 1)
    i += 4
open(path, "wb").write(b)
EOF

# A genuine package of 1,998 files, each at the end of its own chain of 15 directories with
# 250-byte names: extraction makes some 30,000 directories whose paths run to 3.8 KB.
python3 - "$many_dirs/deep" <<'EOF'
import os, sys
root = sys.argv[1]
os.makedirs(root)
with open(f"{root}/manifest.json", "w") as f:
    f.write('{"name":"app","version":"1"}')
for i in range(1998):
    d = os.path.join(root, "%04d" % i + "s" * 246, *(["s" * 250] * 14))
    os.makedirs(d)
    with open(os.path.join(d, "f"), "w") as f:
        f.write(str(i))
EOF
"$exe" build "$many_dirs/deep" --key "$(echo "$work"/keys/*.signing.json)" \
  --out "$work/deep-directories.dvp" >/dev/null
rm -r "$many_dirs/deep"

# Peak RSS of the verify process alone: rusage_of reports its child's own peak; Python's
# getrusage of the waited-for child also counts the interpreter the child was forked from.
rusage_of=${RUSAGE_OF:-$(dirname "$exe")/bench/rusage_of}
measure='
import resource, subprocess, sys
r = subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
first = r.stderr.decode("utf-8", "replace").splitlines()[:1]
print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss, r.returncode, *first)
'
verify() {  # package: prints "<peak KiB> <status> <first line of stderr>"
  if [[ -x $rusage_of ]]; then
    local status=0
    "$rusage_of" "$work/rusage" "$exe" verify "$1" --pubkey "$pub" >/dev/null \
      2>"$work/stderr" || status=$?
    local peak_kib
    read -r _ _ peak_kib <"$work/rusage"
    echo "$peak_kib" "$status" "$(head -n 1 "$work/stderr")"
  else
    python3 -c "$measure" "$exe" verify "$1" --pubkey "$pub"
  fi
}
over=0
for pkg in manifest-to-budget signature-to-budget manifest-dense-json manifest-entry-list \
  signature-many-rows signature-tiny-rows signature-long-path signature-long-mistyped \
  signature-long-algorithm \
  many-entries long-names zip64-directories understated deep-directories; do
  # Only the last one is genuine; a peak means nothing for a run that did not get as far.
  tmp=$TMPDIR
  expected=1
  if [[ $pkg == deep-directories ]]; then
    tmp="$many_dirs/tmp"
    expected=0
  fi
  read -r peak_kib status message < <(TMPDIR=$tmp verify "$work/$pkg.dvp")
  bytes=$(stat -c %s "$work/$pkg.dvp")
  verdict=ok
  if ((peak_kib >= limit_kib)); then
    verdict="OVER ${limit_kib} KiB"
    over=1
  elif ((status != expected)); then
    verdict="STATUS NOT ${expected}"
    over=1
  fi
  printf 'verify %-20s %10s bytes: peak RSS %7s KiB (%3s MiB) %s | status %s %s\n' \
    "$pkg" "$bytes" "$peak_kib" "$((peak_kib / 1024))" "$verdict" "$status" "${message:0:60}"
done
exit $over
