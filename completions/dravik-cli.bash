# bash completion for dravik-cli                                       -*- shell-script -*-

# Key ids of the trust store of the data directory named on the line (--data-dir, first
# occurrence wins as in the tool; default ./data). The file is only read with grep: nothing
# from it is ever evaluated, and only well-formed ids (16 lowercase hex digits) come out.
_dravik_cli_key_ids() {
    local dir=./data i
    for ((i = 1; i + 1 < ${#words[@]}; i++)); do
        if [[ ${words[i]} == --data-dir ]] && ((i + 1 != cword)); then
            dir=${words[i + 1]}
            break
        fi
    done
    # Tilde and simple quotes as typed, without eval.
    dir=${dir#[\"\']}
    dir=${dir%[\"\']}
    [[ $dir == "~" || $dir == "~/"* ]] && dir=$HOME${dir:1}
    local file=$dir/trust/keys.json
    [[ -f $file && -r $file ]] || return 0
    head -c 1048576 -- "$file" 2>/dev/null |
        grep -oE '"key_id"[[:space:]]*:[[:space:]]*"[0-9a-f]{16}"' |
        grep -oE '[0-9a-f]{16}"$' | tr -d '"'
}

# Files matching a glob, and directories to descend into.
_dravik_cli_files() {
    local glob=$1
    compopt -o filenames 2>/dev/null
    mapfile -t COMPREPLY < <(compgen -d -- "$cur"; compgen -f -X "!$glob" -- "$cur")
}

_dravik_cli_dirs() {
    compopt -o filenames 2>/dev/null
    mapfile -t COMPREPLY < <(compgen -d -- "$cur")
}

# Platform names for --platforms, completing the last piece of a comma list.
_dravik_cli_platforms() {
    local prefix= last=$cur p
    if [[ $cur == *,* ]]; then
        prefix=${cur%,*},
        last=${cur##*,}
    fi
    COMPREPLY=()
    for p in windows linux macos; do
        [[ ,$prefix == *,$p,* ]] && continue
        [[ $p == "$last"* ]] && COMPREPLY+=("$prefix$p")
    done
    [[ ${#COMPREPLY[@]} -gt 0 ]] && compopt -o nospace 2>/dev/null
    return 0
}

_dravik_cli() {
    local cur prev words cword
    if declare -F _init_completion >/dev/null; then
        _init_completion -n = || return
    else
        cur=${COMP_WORDS[COMP_CWORD]}
        prev=${COMP_WORDS[COMP_CWORD - 1]}
        words=("${COMP_WORDS[@]}")
        cword=$COMP_CWORD
    fi

    if ((cword == 1)); then
        if [[ $cur == -* ]]; then
            COMPREPLY=($(compgen -W '-h --help' -- "$cur"))
        else
            COMPREPLY=($(compgen -W 'keygen build build-cross verify trust help' -- "$cur"))
        fi
        return
    fi

    local cmd=${words[1]} first=2
    if [[ $cmd == trust ]]; then
        if ((cword == 2)); then
            COMPREPLY=($(compgen -W 'add list remove' -- "$cur"))
            return
        fi
        cmd="trust ${words[2]}"
        first=3
    fi

    local opts valued positional
    case $cmd in
        keygen) opts='--name --out' valued='--name --out' positional= ;;
        build) opts='--key --out --strip' valued='--key --out' positional=dir ;;
        build-cross) opts='--key --out --platforms' valued='--key --out --platforms' positional=dir ;;
        verify) opts='--data-dir --pubkey --out' valued='--data-dir --pubkey --out' positional=package ;;
        "trust add") opts='--name --data-dir' valued='--name --data-dir' positional=keyfile ;;
        "trust list") opts='--data-dir' valued='--data-dir' positional= ;;
        "trust remove") opts='--data-dir' valued='--data-dir' positional=keyid ;;
        *) return ;;
    esac

    # The value of an option.
    if [[ " $valued " == *" $prev "* ]] && ((cword - 1 >= first)); then
        case $prev in
            --key) _dravik_cli_files '*.signing.json' ;;
            --pubkey) _dravik_cli_files '*.pub.json' ;;
            --out) if [[ $cmd == keygen || $cmd == verify ]]; then _dravik_cli_dirs; else _dravik_cli_files '*.dvp'; fi ;;
            --data-dir) _dravik_cli_dirs ;;
            --platforms) _dravik_cli_platforms ;;
        esac
        return
    fi

    # Was the positional argument given already? Option values do not count here.
    local i have_positional=
    for ((i = first; i < cword; i++)); do
        if [[ " $valued " == *" ${words[i]} "* ]]; then
            ((i++))
        elif [[ ${words[i]} != -* ]]; then
            have_positional=1
        fi
    done

    # Options not given yet.
    local unused=() o
    for o in $opts; do
        [[ " ${words[*]:first:cword-first} " == *" $o "* ]] || unused+=("$o")
    done

    if [[ $cur == -* || -z $positional || -n $have_positional ]]; then
        COMPREPLY=($(compgen -W "${unused[*]}" -- "$cur"))
        return
    fi
    case $positional in
        dir) _dravik_cli_dirs ;;
        package) _dravik_cli_files '*.dvp' ;;
        keyfile) _dravik_cli_files '*.pub.json' ;;
        keyid) COMPREPLY=($(compgen -W "$(_dravik_cli_key_ids)" -- "$cur")) ;;
    esac
} &&
    complete -F _dravik_cli dravik-cli

# ex: filetype=sh
