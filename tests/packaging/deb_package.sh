#!/usr/bin/env bash
# Builds the Debian package with CPack into a scratch directory, checks its name, version,
# computed dependencies and contents, extracts it into a scratch root and runs the extracted
# executable's help there.
# Usage: deb_package.sh <build dir> <work dir> <version> <help_text.inc>
set -uo pipefail
build=$1
work=$2
version=$3
help=$4
rm -rf "$work"
mkdir -p "$work"
cpack --config "$build/CPackConfig.cmake" -B "$work" >"$work/cpack.log" 2>&1 || {
    cat "$work/cpack.log"
    exit 1
}
arch=$(dpkg --print-architecture)
deb=$work/dravik-cli_${version}_${arch}.deb
failures=0
fail() {
    printf 'FAIL: %s\n' "$*"
    failures=$((failures + 1))
}
[[ -f $deb ]] || {
    echo "FAIL: no $deb; made: $(ls "$work")"
    exit 1
}

[[ $(dpkg-deb -f "$deb" Package) == dravik-cli ]] || fail "package name"
[[ $(dpkg-deb -f "$deb" Version) == "$version" ]] || fail "version $(dpkg-deb -f "$deb" Version)"
depends=$(dpkg-deb -f "$deb" Depends)
# Computed from the binaries' shared libraries, not written by hand.
for lib in libc6 libssl3 zlib1g libstdc++6; do
    [[ $depends == *"$lib"* ]] || fail "Depends lacks $lib: $depends"
done

contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
for f in ./usr/bin/dravik-cli ./usr/share/man/man1/dravik-cli.1 \
    ./usr/share/bash-completion/completions/dravik-cli ./usr/share/zsh/vendor-completions/_dravik-cli \
    ./usr/lib/libdvp.a "./usr/lib/libdvp.so.$version" ./usr/include/dvp/dvp.hpp \
    ./usr/lib/cmake/dvp/dvpConfig.cmake ./usr/lib/pkgconfig/dvp.pc; do
    grep -qxF "$f" <<<"$contents" || fail "not in the package: $f"
done
# Debian's zsh does not read /usr/share/zsh/site-functions.
grep -q '/site-functions/' <<<"$contents" && fail "zsh completion under site-functions"

root=$work/root
dpkg-deb -x "$deb" "$root" || exit 1
grep -q '^prefix=/usr$' "$root/usr/lib/pkgconfig/dvp.pc" || fail "dvp.pc prefix in the package"
# The help text as the source holds it, plus the one line feed the tool adds.
printf '%s\n' "$(sed -e '1s/^R"HELP(//' -e '$s/)HELP"$//' "$help")" >"$work/help.expected"
(cd "$root" && env -i PATH=/usr/bin:/bin "$root/usr/bin/dravik-cli" --help) >"$work/help.out" ||
    fail "extracted dravik-cli --help exits non-zero"
cmp "$work/help.expected" "$work/help.out" || fail "extracted dravik-cli prints other help bytes"

# Where Debian's zsh looks for completions of packages, and that a zsh looking there finds it.
if command -v zsh >/dev/null; then
    zsh -fc 'print -rl -- $fpath' | grep -xF /usr/share/zsh/vendor-completions >/dev/null ||
        fail "this zsh does not look in /usr/share/zsh/vendor-completions"
    zsh "$(dirname "$0")/completion_zsh.zsh" "$root/usr/share/zsh/vendor-completions" --installed ||
        fail "zsh completion from the package"
else
    echo "note: zsh not installed, the packaged completion is not tried"
fi

((failures == 0)) || exit 1
echo "debian package: $(basename "$deb") checks pass"
