#!/bin/bash
# The completion offers what voidmark-cli takes: completion-test.sh COMPLETION BUILD_DIR.
set -u
source "$1"
export PATH="$2:$PATH"
# Settings and journals of the test's own: automatic letters (C: is /), nothing to recover.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export QUORVANE_CONFIG_DIR="$scratch/config" XDG_STATE_HOME="$scratch/state"
failures=0

# Words on the line, then what the completion must offer for the last one.
expect() {
    local want=$1
    shift
    COMP_WORDS=("$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    _voidmark_cli
    local got=" ${COMPREPLY[*]} "
    local word
    for word in $want; do
        if [[ $got != *" $word "* ]]; then
            echo "FAIL: '${COMP_WORDS[*]}' offers '${COMPREPLY[*]}', not '$word'" >&2
            failures=$((failures + 1))
        fi
    done
}

expect "wipe-free-space secure-format" voidmark-cli ""
expect "--version" voidmark-cli --v
expect "--on-error --stay-mounted" voidmark-cli wipe-free-space --
expect "ignore abort" voidmark-cli wipe-free-space E: --on-error ""
expect "ext4 xfs ntfs" voidmark-cli format E: --fs ""
expect "C:" voidmark-cli secure-format ""
expect "0 3 6" voidmark-cli wipe-free-space E: --method ""
expect "audit" voidmark-cli au
expect "--find --report" voidmark-cli audit E: --
expect "C:" voidmark-cli audit ""
complete -p voidmark-cli >/dev/null || { echo "FAIL: not registered" >&2; failures=$((failures + 1)); }
exit $((failures > 0))
