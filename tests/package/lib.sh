# Helpers shared by the installation tests (sourced). Each test works in its
# own temporary folder, removed at the end, and fails on the first broken check.
set -uo pipefail

BOX=$(mktemp -d "${TMPDIR:-/tmp}/qub-package-test.XXXXXX")
CLEANUPS=()
cleanup() {
    local i
    for ((i = ${#CLEANUPS[@]} - 1; i >= 0; i--)); do
        eval "${CLEANUPS[i]}" || true
    done
    rm -rf -- "$BOX"
}
trap cleanup EXIT
on_exit() { CLEANUPS+=("$1"); }

FAILED=0
fail() {
    echo "FAIL: $*" >&2
    exit 1
}
# check DESCRIPTION COMMAND...: the command must succeed.
check() {
    local what=$1
    shift
    "$@" || fail "$what"
}

# A private home: HOME, XDG_* and TMPDIR point into empty folders below $1.
sandbox_env() {
    local root=$1
    mkdir -p "$root"/{home,config,data,cache,run,tmp}
    chmod 700 "$root/run"
    SANDBOX_ENV=(HOME="$root/home" XDG_CONFIG_HOME="$root/config" XDG_DATA_HOME="$root/data"
        XDG_CACHE_HOME="$root/cache" XDG_RUNTIME_DIR="$root/run" TMPDIR="$root/tmp")
}

# Waits (bounded) until the command succeeds.
wait_for() {
    local tries=$1
    shift
    local i
    for ((i = 0; i < tries; i++)); do
        "$@" && return 0
        sleep 0.1
    done
    return 1
}
