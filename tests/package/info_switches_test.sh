#!/bin/bash
# --help and --version of both programs, as an administrator runs them over
# ssh: no display, a private home. They print on standard output, end with
# status 0 and leave every folder as it was: no log, no registry, no lock, no
# file beside the program or in the working folder. A display that cannot be
# opened must not matter either (Qt is never started).
# Usage: info_switches_test.sh UPDATER QUB1TO2CFG VERSION
source "$(dirname "$0")/lib.sh"
UPDATER=$1
EDITOR=$2
VERSION=$3

# run NAME DISPLAY_VALUE ARGS...: runs a fresh copy of program NAME in a fresh
# sandbox; leaves OUT, ERR, STATUS and checks that nothing was written.
run() {
    local name=$1 display=$2
    shift 2
    local root
    root=$(mktemp -d "$BOX/run.XXXX")
    sandbox_env "$root/env"
    mkdir -p "$root/prog" "$root/cwd"
    case "$name" in
    updater) cp -- "$UPDATER" "$root/prog/updater" ;;
    qub1to2cfg) cp -- "$EDITOR" "$root/prog/qub1to2cfg" ;;
    esac
    local before
    before=$(cd "$root" && find . | sort)
    local -a display_env=(-u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM)
    [ -n "$display" ] && display_env+=(DISPLAY="$display")
    (cd "$root/cwd" && env "${display_env[@]}" "${SANDBOX_ENV[@]}" "$root/prog/$name" "$@" \
        >"$root/out" 2>"$root/err")
    STATUS=$?
    OUT=$(cat "$root/out")
    ERR=$(cat "$root/err")
    rm -f "$root/out" "$root/err"
    local after
    after=$(cd "$root" && find . | sort)
    [ "$before" = "$after" ] ||
        fail "$name $*: wrote into the sandbox: $(diff <(echo "$before") <(echo "$after") | grep '^>')"
}

expect_version() {
    local name=$1
    shift
    run "$name" "$@"
    [ "$STATUS" = 0 ] || fail "$name ${*:2}: status $STATUS, stderr: $ERR"
    [ "$OUT" = "$name (QUB) $VERSION" ] || fail "$name ${*:2}: printed '$OUT'"
    [ -z "$ERR" ] || fail "$name ${*:2}: stderr: $ERR"
}
expect_help() {
    local name=$1
    shift
    run "$name" "$@"
    [ "$STATUS" = 0 ] || fail "$name ${*:2}: status $STATUS, stderr: $ERR"
    [[ "$OUT" == "Использование: $name "* ]] || fail "$name ${*:2}: printed '$OUT'"
    [[ "$OUT" == *--version* && "$OUT" == *"man $name"* ]] || fail "$name ${*:2}: incomplete help: $OUT"
    [ -z "$ERR" ] || fail "$name ${*:2}: stderr: $ERR"
}

# The machine's registry stays as it was too.
machine_registry() { ls -la --time-style=full-iso /etc/qub 2>&1; }
MACHINE_REGISTRY=$(machine_registry)

# A display named but not there (:97) would stop a program that starts Qt.
for display in "" ":97"; do
    for name in updater qub1to2cfg; do
        expect_version $name "$display" --version
        expect_help $name "$display" --help
        expect_help $name "$display" "/?"
        # The first information switch decides, wherever it stands.
        expect_version $name "$display" --version --help
        expect_help $name "$display" --help --version
    done
    # Among the updater's own switches (as a client would pass them).
    expect_help updater "$display" /UPDATEMODE /ROOTPROCESS:1 --help
    expect_version updater "$display" /INI:/nonexistent/Qub2Clnt.ini --version
done

# A full output is an error, said on standard error.
for name in updater qub1to2cfg; do
    root=$(mktemp -d "$BOX/full.XXXX")
    sandbox_env "$root"
    program=$UPDATER
    [ $name = qub1to2cfg ] && program=$EDITOR
    env -u DISPLAY -u WAYLAND_DISPLAY "${SANDBOX_ENV[@]}" "$program" --version >/dev/full 2>"$root/err"
    status=$?
    [ $status = 1 ] || fail "$name --version >/dev/full: status $status"
    grep -q "$name: не удалось вывести текст" "$root/err" || fail "$name >/dev/full: stderr $(cat "$root/err")"
done

# After "--" nothing is an information switch: the updater starts as usual
# and fails on the missing ini file.
root=$(mktemp -d "$BOX/dashdash.XXXX")
sandbox_env "$root"
out=$(env -u DISPLAY -u WAYLAND_DISPLAY "${SANDBOX_ENV[@]}" "$UPDATER" "/INI:$root/none.ini" -- --help 2>/dev/null)
status=$?
[ $status = 1 ] || fail "updater -- --help: status $status"
[[ "$out" != *Использование* ]] || fail "updater -- --help printed the help"

[ "$(machine_registry)" = "$MACHINE_REGISTRY" ] || fail "/etc/qub changed: $(machine_registry)"

echo "info switches: all checks passed"
