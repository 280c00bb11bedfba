#!/usr/bin/env zsh
# Drives the zsh completion in an interactive zsh on a pseudo-terminal: types a command line,
# presses Tab, and records every match the completion offers (compadd is wrapped to write
# them to a file) or the line Tab leaves. With --installed, only that the completion is
# found in the given directory (as installed) and completes a command word.
# Usage: completion_zsh.zsh <directory holding _dravik-cli> [--installed]
emulate -L zsh
setopt err_return no_unset pipe_fail
zmodload zsh/zpty

compdir=${1:A}
installed=${2-}
[[ -f $compdir/_dravik-cli ]] || { print "FAIL: no $compdir/_dravik-cli"; exit 1 }
work=$(mktemp -d "${TMPDIR:-/tmp}/dravik-zcompl-XXXXXX")
trap 'zpty -d z 2>/dev/null; rm -rf $work' EXIT
cd $work

mkdir -p sub other/trust data/trust
touch a.dvp b.txt k.signing.json k.pub.json sub/c.dvp
print -r -- '{"keys": [
  {"key_id": "3f9c0d2a71b84e55", "pubkey": "x", "name": "release", "added_at": 1},
  {"key_id": "$(touch pwned)", "pubkey": "x", "name": "evil", "added_at": 2},
  {"key_id": "00112233445566aa", "pubkey": "x", "name": "ci", "added_at": 3}]}' >data/trust/keys.json
print -r -- '{"keys": [{"key_id": "ffffffffffffffff", "pubkey": "x", "name": "", "added_at": 0}]}' \
  >other/trust/keys.json

cat >init.zsh <<INIT
PROMPT='> '
fpath=($compdir \$fpath)
autoload -Uz compinit && compinit -u -D
zstyle ':completion:*' list-prompt ''
zstyle ':completion:*' select-prompt ''
LISTMAX=1000
# The matches are read from a file: no list is shown (a long one would ask first).
unsetopt auto_list
bindkey -e
dump-buffer() { print -r -- "\$BUFFER" > $work/buffer }
zle -N dump-buffer
bindkey '^Xb' dump-buffer
compadd() {
  # Calls that only ask for matches pass straight through.
  if [[ \${@[1,(i)(-|--)]} == *-(O|A|D)\ * ]]; then
    builtin compadd "\$@"
    return
  fi
  local -a hits
  builtin compadd -O hits "\$@"
  print -rl -- \$hits >> $work/matches
  builtin compadd "\$@"
}
INIT

zpty z zsh -f -i
zpty -w z "source $work/init.zsh; touch $work/ready"
for i in {1..600}; do
  [[ -e ready ]] && break
  sleep 0.05
  zpty -r -t z _ 2>/dev/null || true
done

integer n=0 failures=0
# Types `line` and `keys`, clears the line, then runs a command whose effect says the
# completion is over; false when that never comes.
type_and_wait() {
  local line=$1 keys=$2 i
  n+=1
  rm -f done.$n
  zpty -w -n z "$line$keys"$'\C-u'
  zpty -w z "touch $work/done.$n"
  for i in {1..400}; do
    [[ -e done.$n ]] && return 0
    sleep 0.05
    # Drain the terminal so the shell never blocks on output.
    zpty -r -t z _ 2>/dev/null || true
  done
  print "FAIL: $line: no response"
  failures+=1
  return 1
}
fail_unless_same() {
  local what=$1 want=$2 got=$3
  [[ $got == $want ]] && return 0
  # Long lists are cut short in the report.
  print -r -- "FAIL: [$what]"$'\n'"  want: [${want[1,300]}]"$'\n'"  got:  [${got[1,300]}]"
  failures+=1
}

# The matches offered after Tab, sorted, one space between.
check() {
  local want=$1 line=$2
  rm -f matches
  touch matches
  type_and_wait $line $'\t' || return 0
  fail_unless_same $line $want ${(j: :)${(ou)${(f)"$(<matches)"}}}
}

# The line as Tab leaves it.
check_line() {
  local want=$1 line=$2
  rm -f buffer
  type_and_wait $line $'\t\C-xb' || return 0
  fail_unless_same $line $want "$(<buffer)"
}

check_line "dravik-cli verify " "dravik-cli ver"
if [[ $installed == --installed ]]; then
  (( failures == 0 )) || exit 1
  print "zsh completion found in $compdir"
  exit 0
fi

check "build build-cross help keygen trust verify" "dravik-cli "
check "add list remove" "dravik-cli trust "
check "a.dvp data other sub" "dravik-cli verify "
check "--data-dir --out --pubkey" "dravik-cli verify a.dvp -"
check "data k.signing.json other sub" "dravik-cli build app --key "
check "data k.pub.json other sub" "dravik-cli verify a.dvp --pubkey "
check "data k.pub.json other sub" "dravik-cli trust add "
check "--key --out --strip" "dravik-cli build app -"
check "--name --out" "dravik-cli keygen -"
check "linux macos windows" "dravik-cli build-cross app --platforms "
check "linux macos" "dravik-cli build-cross app --platforms windows,"
check "00112233445566aa 3f9c0d2a71b84e55" "dravik-cli trust remove "
check "ffffffffffffffff" "dravik-cli trust remove --data-dir other "

# A store of 1 MiB as the tool writes it, names in Chinese, with look-alikes that are no ids
# spread through it; then one more key past the first MiB, which is not read.
() {
  local LC_ALL=C id
  local -a rows want
  integer i size=0
  # Counted in bytes (LC_ALL=C): rows while the store stays 1 KiB short of 1 MiB.
  for (( i = 1; size < 1048576 - 1024; i++ )); do
    printf -v id '%08x%08x' $i $(( (i * 2654435761) & 0xffffffff ))
    want+=($id)
    rows+=("    {
      \"key_id\": \"$id\",
      \"pubkey\": \"VGhpcyBpcyBub3QgYSByZWFsIGtleSwganVzdCBieXRlcy4=\",
      \"name\": \"发布密钥 $i\",
      \"added_at\": $(( 1700000000 + i ))
    }")
    size+=$(( $#rows[-1] + 2 ))
    if (( i % 1000 == 0 )); then
      rows+=('    {"key_id": "ABCDEF0123456789", "name": "upper case"}'
             '    {"key_id": "0123456789abcde", "name": "15 digits"}'
             '    {"key_id": "0123456789abcdef0", "name": "17 digits"}'
             '    {"key_ids": "0123456789abcdef", "name": "another member"}')
      size+=200
    fi
  done
  # Members may be split over lines.
  rows+=($'    {"key_id"\n      :\t"5a5a5a5a5a5a5a5a"}')
  want+=(5a5a5a5a5a5a5a5a)
  local text=$'{\n  "keys": [\n'${(pj:,\n:)rows}
  (( $#text < 1048576 - 64 )) || { print "FAIL: the generated store is too large"; exit 1 }
  # The last key begins 3 bytes before the end of the first MiB: its id is cut off.
  local pad
  printf -v pad '%*s' $(( 1048576 - $#text - 4 )) ''
  text+=",$pad"'{"key_id": "fedcba9876543210"}'$'\n  ]\n}'
  mkdir -p big/trust
  print -rn -- $text >big/trust/keys.json
  check "${(j: :)${(ou)want}}" "dravik-cli trust remove --data-dir big "
}
if [[ -e pwned ]]; then
  print "FAIL: text from keys.json was executed"
  failures+=1
fi

(( failures == 0 )) || exit 1
print "zsh completion: all $n cases pass"
