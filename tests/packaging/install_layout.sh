#!/usr/bin/env bash
# Installs the build tree into a staging root (DESTDIR) with prefix /usr/local and checks
# the layout. The staged tree is reused by the tests that build against the library.
# Usage: install_layout.sh <build dir> <staging root> <version>
set -uo pipefail
build=$1
stage=$2
version=$3
major=${version%%.*}
rm -rf "$stage"
DESTDIR=$stage cmake --install "$build" --prefix /usr/local >/dev/null || exit 1

root=$stage/usr/local
failures=0
fail() {
    printf 'FAIL: %s\n' "$*"
    failures=$((failures + 1))
}

for f in bin/dravik-cli share/man/man1/dravik-cli.1 \
    share/bash-completion/completions/dravik-cli share/zsh/site-functions/_dravik-cli \
    lib/libdvp.a "lib/libdvp.so.$version" include/dvp/dvp.hpp include/dvp/version.hpp \
    lib/cmake/dvp/dvpConfig.cmake lib/cmake/dvp/dvpConfigVersion.cmake \
    lib/cmake/dvp/dvpTargets.cmake lib/pkgconfig/dvp.pc; do
    [[ -f $root/$f && ! -L $root/$f ]] || fail "missing file $f"
done
[[ -x $root/bin/dravik-cli ]] || fail "bin/dravik-cli is not executable"
[[ $(readlink "$root/lib/libdvp.so.$major") == "libdvp.so.$version" ]] || fail "libdvp.so.$major link"
[[ $(readlink "$root/lib/libdvp.so") == "libdvp.so.$major" ]] || fail "libdvp.so link"
objdump -p "$root/lib/libdvp.so.$version" | grep -E "SONAME +libdvp\.so\.$major\$" >/dev/null ||
    fail "soname is not libdvp.so.$major"
# Only the public interface is exported, by either library.
leaked=$(nm -D -C --defined-only "$root/lib/libdvp.so.$version" | grep -v ' dvp::v0::' || true)
[[ -z $leaked ]] || fail "symbols outside the public interface exported:"$'\n'"$leaked"
leaked=$(nm -g -C --defined-only "$root/lib/libdvp.a" |
    grep -vE '^$|:$| ((typeinfo|typeinfo name|vtable) for )?dvp::v0::' || true)
[[ -z $leaked ]] || fail "static library symbols outside the public interface:"$'\n'"$leaked"
# Nothing but the public headers.
[[ $(ls "$root/include/dvp") == $'dvp.hpp\nversion.hpp' ]] || fail "unexpected headers in include/dvp"
grep -qE '(support|cli)::|#include "(support|cli)/' "$root"/include/dvp/*.hpp &&
    fail "public headers refer to internal code"
grep -q "^prefix=/usr/local\$" "$root/lib/pkgconfig/dvp.pc" || fail "dvp.pc prefix"
grep -q "^Version: $version\$" "$root/lib/pkgconfig/dvp.pc" || fail "dvp.pc version"
grep -q "PACKAGE_VERSION \"$version\"" "$root/lib/cmake/dvp/dvpConfigVersion.cmake" ||
    fail "CMake package version"
grep -q "#define DVP_VERSION \"$version\"" "$root/include/dvp/version.hpp" || fail "DVP_VERSION"

((failures == 0)) || exit 1
echo "install layout: all files in place"
