#!/usr/bin/env bash
# Builds examples/verify-in-process against the staged install, one way, and runs it on a
# package made by `dravik-cli build` and on a tampered copy. Its output must match
# `dravik-cli verify --pubkey` byte for byte in both cases.
# Usage: example_build.sh <cmake|cmake-static|pkg-config> <source dir> <staging root>
#                         <dravik-cli> <c++ compiler> <work dir>
set -uo pipefail
mode=$1
src=$2
stage=$3
exe=$4
cxx=$5
work=$6
prefix=$stage/usr/local
rm -rf "$work"
mkdir -p "$work/tmp" "$work/app/lib"
export TMPDIR=$work/tmp
cd "$work" || exit 1

case $mode in
    cmake | cmake-static)
        static=OFF
        [[ $mode == cmake-static ]] && static=ON
        cmake -S "$src/examples/verify-in-process" -B build -G Ninja \
            -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_PREFIX_PATH="$prefix" \
            -DVERIFY_STATIC=$static >build.log 2>&1 &&
            cmake --build build >>build.log 2>&1 || {
            cat build.log
            exit 1
        }
        example=$work/build/verify-in-process
        ;;
    pkg-config)
        # The .pc file names the final prefix; the sysroot maps it into the staging root.
        flags=$(PKG_CONFIG_PATH=$prefix/lib/pkgconfig PKG_CONFIG_SYSROOT_DIR=$stage \
            pkg-config --cflags --libs dvp) || exit 1
        [[ $flags == *"-I$prefix/include"* && $flags == *"-L$prefix/lib"* ]] || {
            echo "FAIL: pkg-config flags do not point into the staging root: $flags"
            exit 1
        }
        # shellcheck disable=SC2086
        "$cxx" -std=c++23 "$src/examples/verify-in-process/main.cpp" $flags \
            -o verify-in-process || exit 1
        export LD_LIBRARY_PATH=$prefix/lib
        example=$work/verify-in-process
        ;;
    *)
        echo "unknown mode $mode"
        exit 2
        ;;
esac

# A package signed by a fresh key, and a copy with one file's bytes changed.
"$exe" keygen --name example --out keys >/dev/null || exit 1
pub=$(ls keys/*.pub.json)
printf '{"name": "hello-app", "version": "1.0.0", "entry": {"linux": "./lib/libhello.so"}}' \
    >app/manifest.json
printf 'ELF-ish library bytes' >app/lib/libhello.so
"$exe" build app --key keys/*.signing.json --out hello.dvp >/dev/null || exit 1
python3 - <<'PY' || exit 1
import zipfile
with zipfile.ZipFile("hello.dvp") as src, zipfile.ZipFile("tampered.dvp", "w") as dst:
    for info in src.infolist():
        data = src.read(info)
        if info.filename == "lib/libhello.so":
            data = data.replace(b"library", b"LIBRARY")
        dst.writestr(info, data)
PY

failures=0
for pkg in hello.dvp tampered.dvp; do
    "$example" "$pkg" "$pub" >ex.out 2>ex.err
    ex_rc=$?
    "$exe" verify "$pkg" --pubkey "$pub" >cli.out 2>cli.err
    cli_rc=$?
    if ((ex_rc != cli_rc)) || ! cmp -s ex.out cli.out || ! cmp -s ex.err cli.err; then
        echo "FAIL: $pkg: example (status $ex_rc) and dravik-cli (status $cli_rc) disagree"
        cat ex.out ex.err cli.out cli.err
        failures=$((failures + 1))
    fi
done
# Verified and refused as they should be, and nothing left in the temporary directory.
"$example" hello.dvp "$pub" | grep -x '验签通过: hello-app 1.0.0' >/dev/null || {
    echo "FAIL: the intact package was not verified"
    failures=$((failures + 1))
}
if "$example" tampered.dvp "$pub" 2>err; then
    echo "FAIL: the tampered package was accepted"
    failures=$((failures + 1))
fi
grep -qx '错误: 验签失败: 文件被篡改: lib/libhello.so' err || {
    echo "FAIL: unexpected refusal: $(cat err)"
    failures=$((failures + 1))
}
[[ -z $(ls -A "$TMPDIR") ]] || {
    echo "FAIL: left in TMPDIR: $(ls -A "$TMPDIR")"
    failures=$((failures + 1))
}

((failures == 0)) || exit 1
echo "example ($mode): verifies the package and refuses the tampered copy"
