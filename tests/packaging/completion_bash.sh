#!/usr/bin/env bash
# Drives the bash completion function the way readline does (COMP_WORDS/COMP_CWORD) and
# compares the candidates with what each position expects.
# Usage: completion_bash.sh <completion script>
set -uo pipefail

script=$(realpath "$1")
work=$(mktemp -d "${TMPDIR:-/tmp}/dravik-compl-XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1

# bash-completion's helpers, as in an interactive shell.
if [[ -r /usr/share/bash-completion/bash_completion ]]; then
    source /usr/share/bash-completion/bash_completion
fi
source "$script"

mkdir -p sub other/trust data/trust
touch a.dvp b.txt k.signing.json k.pub.json sub/c.dvp
cat >data/trust/keys.json <<'JSON'
{
  "keys": [
    {"key_id": "3f9c0d2a71b84e55", "pubkey": "x", "name": "release", "added_at": 1},
    {"key_id": "$(touch pwned)", "pubkey": "x", "name": "evil", "added_at": 2},
    {"key_id": "00112233445566aa", "pubkey": "x", "name": "ci", "added_at": 3}
  ]
}
JSON
printf '{"keys": [{"key_id": "ffffffffffffffff", "pubkey": "x", "name": "", "added_at": 0}]}' \
    >other/trust/keys.json

# Candidates for a command line. The word being completed is the last one, or the one
# written as @word (the cursor then stands at its end, with more words after it).
complete_words() {
    local w i=0 prefix
    COMP_WORDS=()
    COMP_CWORD=$(($# - 1))
    for w in "$@"; do
        if [[ $w == @* ]]; then
            w=${w#@}
            COMP_CWORD=$i
        fi
        COMP_WORDS+=("$w")
        i=$((i + 1))
    done
    COMP_LINE="${COMP_WORDS[*]}"
    prefix="${COMP_WORDS[*]:0:COMP_CWORD+1}"
    COMP_POINT=${#prefix}
    COMPREPLY=()
    _dravik_cli dravik-cli "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}" 2>/dev/null
    printf '%s\n' "${COMPREPLY[@]}" | sed '/^$/d' | sort -u | tr '\n' ' ' | sed 's/ $//'
}

failures=0
check() {
    local want=$1
    shift
    local got
    got=$(complete_words "$@")
    if [[ $got != "$want" ]]; then
        printf 'FAIL: %s\n  want: [%s]\n  got:  [%s]\n' "$*" "$want" "$got"
        failures=$((failures + 1))
    fi
}

# Command words and trust subcommands.
check "build build-cross help keygen trust verify" dravik-cli ""
check "build build-cross" dravik-cli b
check "--help -h" dravik-cli -
check "add list remove" dravik-cli trust ""
check "remove" dravik-cli trust r
# Positional arguments: .dvp for verify, a directory for build, a public key for trust add.
check "a.dvp data other sub" dravik-cli verify ""
check "sub/c.dvp" dravik-cli verify sub/
check "data other sub" dravik-cli build ""
check "data k.pub.json other sub" dravik-cli trust add ""
# Options of each command, those already given left out.
check "--name --out" dravik-cli keygen -
check "--out" dravik-cli keygen --name x -
check "--key --out --strip" dravik-cli build app -
check "--out --strip" dravik-cli build app --key k.signing.json -
check "--key --out --platforms" dravik-cli build-cross app -
check "--data-dir --out --pubkey" dravik-cli verify a.dvp -
check "--data-dir --name" dravik-cli trust add k.pub.json -
check "--data-dir" dravik-cli trust list -
check "--data-dir" dravik-cli trust remove 3f9c0d2a71b84e55 -
# An option's value is not taken for the positional argument.
check "a.dvp data other sub" dravik-cli verify --data-dir data ""
# Option values: key files by kind, packages, directories.
check "data k.signing.json other sub" dravik-cli build app --key ""
check "data k.signing.json other sub" dravik-cli build-cross app --key ""
check "data k.pub.json other sub" dravik-cli verify a.dvp --pubkey ""
check "a.dvp data other sub" dravik-cli build app --key k.signing.json --out ""
check "data other sub" dravik-cli verify a.dvp --data-dir ""
check "data other sub" dravik-cli verify a.dvp --out ""
check "data other sub" dravik-cli keygen --out ""
check "" dravik-cli keygen --name ""
# Platform names, also as the last piece of a comma list.
check "linux macos windows" dravik-cli build-cross app --platforms ""
check "macos" dravik-cli build-cross app --platforms m
check "windows,linux windows,macos" dravik-cli build-cross app --platforms windows,
check "windows,linux" dravik-cli build-cross app --platforms windows,l
check "" dravik-cli build-cross app --platforms windows,linux,macos,
# Key ids of the trust store: default ./data, or --data-dir anywhere on the line.
check "00112233445566aa 3f9c0d2a71b84e55" dravik-cli trust remove ""
check "3f9c0d2a71b84e55" dravik-cli trust remove 3f
check "ffffffffffffffff" dravik-cli trust remove @f --data-dir other
check "00112233445566aa" dravik-cli trust remove @00 --data-dir data --data-dir other
check "ffffffffffffffff" dravik-cli trust remove --data-dir other ""
check "" dravik-cli trust remove --data-dir missing ""
# Nothing from the store was run.
if [[ -e pwned ]]; then
    echo "FAIL: text from keys.json was executed"
    failures=$((failures + 1))
fi

((failures == 0)) || exit 1
echo "bash completion: all cases pass"
