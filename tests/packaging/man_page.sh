#!/usr/bin/env bash
# The manual page: lint-clean above style level, renders with man, and names every command
# and option of the help text (each usage line of the help appears in the rendered page)
# and every environment variable the sources read (src/, which holds the help text).
# Usage: man_page.sh <page> <help_text.inc>
set -uo pipefail
export LC_ALL=C.UTF-8
page=$1
help=$2
failures=0
fail() {
    printf 'FAIL: %s\n' "$*"
    failures=$((failures + 1))
}

if command -v mandoc >/dev/null; then
    lint=$(mandoc -T lint -W warning "$page" 2>&1)
    [[ -z $lint ]] || fail "mandoc -T lint reports above style level:"$'\n'"$lint"
else
    echo "note: mandoc not installed, lint skipped"
fi

if command -v man >/dev/null; then
    rendered=$(MANWIDTH=80 man -l "$page" 2>"${TMPDIR:-/tmp}/man-stderr.$$")
    rc=$?
    errors=$(cat "${TMPDIR:-/tmp}/man-stderr.$$")
    rm -f "${TMPDIR:-/tmp}/man-stderr.$$"
    ((rc == 0)) || fail "man -l exits $rc"
    [[ -z $errors ]] || fail "man -l complains:"$'\n'"$errors"
    [[ $rendered == *DRAVIK-CLI\(1\)* ]] || fail "man -l renders no page header"
else
    echo "note: man not installed, rendering skipped"
fi

# The page as plain text: overstrike removed, typographic minus and hyphen made ASCII,
# all white space runs made one space, so wrapped lines still compare.
if command -v mandoc >/dev/null; then
    text=$(mandoc -T utf8 -O width=200 "$page")
else
    text=$(MANWIDTH=200 man -l "$page" 2>/dev/null)
fi
text=$(printf '%s' "$text" | sed 's/.\x08//g; s/\xe2\x88\x92/-/g; s/\xe2\x80\x90/-/g' | tr -s ' \n\t' '   ')

# Usage lines of the help text, e.g. "dravik-cli build <产物目录> --key <signing.json> ...".
mapfile -t usages < <(grep -E '^  dravik-cli ' "$help" | sed 's/^ *//; s/)HELP"$//' | tr -s ' ')
((${#usages[@]} == 7)) || fail "expected 7 usage lines in the help text, found ${#usages[@]}"
for u in "${usages[@]}"; do
    [[ $text == *"$u"* ]] || fail "usage line missing from the page: $u"
done
# And every option word of the help text on its own, wherever it stands there.
for o in $(grep -oE -- '--[a-z][a-z-]*' "$help" | sort -u); do
    [[ $text == *"$o"* ]] || fail "option missing from the page: $o"
done
for w in help -h --help; do
    [[ $text == *"$w"* ]] || fail "help word missing from the page: $w"
done

# Every environment variable the code reads is described under 环境 (ENVIRONMENT).
src=$(dirname "$(dirname "$help")")
environment=$(sed -n '/^\.SH 环境/,/^\.SH [^环]/p' "$page")
for v in $(grep -rhoE 'getenv\("[A-Za-z_][A-Za-z0-9_]*"\)' "$src" | sed -E 's/getenv\("(.*)"\)/\1/' | sort -u); do
    grep -qw -- "$v" <<<"$environment" || fail "environment variable not under 环境: $v"
done

((failures == 0)) || exit 1
echo "manual page: lint, rendering, help and environment coverage pass"
