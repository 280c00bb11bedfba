#!/usr/bin/env zsh
# Drives the zsh completion in an interactive zsh on a pseudo-terminal: types a command line,
# presses Tab, and records every match the completion offers (compadd is wrapped to write
# them to a file). Usage: completion_zsh.zsh <directory holding _dravik-cli>
emulate -L zsh
setopt err_return no_unset pipe_fail
zmodload zsh/zpty

compdir=${1:A}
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
check() {
  local want=$1 line=$2 got
  n+=1
  rm -f matches done.$n
  touch matches
  # Tab, clear the line, then a command whose effect says the completion is over.
  zpty -w -n z "$line"$'\t'
  zpty -w -n z $'\C-u'
  zpty -w z "touch $work/done.$n"
  local i
  for i in {1..400}; do
    [[ -e done.$n ]] && break
    sleep 0.05
    # Drain the terminal so the shell never blocks on output.
    zpty -r -t z _ 2>/dev/null || true
  done
  [[ -e done.$n ]] || { print "FAIL: $line: no response"; failures+=1; return 0 }
  got=${(j: :)${(ou)${(f)"$(<matches)"}}}
  if [[ $got != $want ]]; then
    print -r -- "FAIL: [$line]"$'\n'"  want: [$want]"$'\n'"  got:  [$got]"
    failures+=1
  fi
  return 0
}

check "build build-cross help keygen trust verify" "dravik-cli "
check "add list remove" "dravik-cli trust "
check "a.dvp data other sub" "dravik-cli verify "
check "--data-dir --pubkey" "dravik-cli verify a.dvp -"
check "data k.signing.json other sub" "dravik-cli build app --key "
check "data k.pub.json other sub" "dravik-cli verify a.dvp --pubkey "
check "data k.pub.json other sub" "dravik-cli trust add "
check "--key --out --strip" "dravik-cli build app -"
check "--name --out" "dravik-cli keygen -"
check "linux macos windows" "dravik-cli build-cross app --platforms "
check "linux macos" "dravik-cli build-cross app --platforms windows,"
check "00112233445566aa 3f9c0d2a71b84e55" "dravik-cli trust remove "
check "ffffffffffffffff" "dravik-cli trust remove --data-dir other "
if [[ -e pwned ]]; then
  print "FAIL: text from keys.json was executed"
  failures+=1
fi

(( failures == 0 )) || exit 1
print "zsh completion: all $n cases pass"
