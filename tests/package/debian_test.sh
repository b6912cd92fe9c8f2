#!/bin/bash
# The Debian package as an administrator uses it: built from the existing
# build, checked by lintian, installed into this machine with dpkg -i, a
# client folder set up with qub-setup-client, an automatic update against the
# reference server run by the installed updater and the folder checked file
# by file; then dpkg -r must leave no file of the package behind. Needs root
# (CI and the test machine run as root): skipped otherwise. The folder kits
# built beside the package are checked too.
# Usage: debian_test.sh SOURCE_DIR BINARY_DIR VERSION
source "$(dirname "$0")/lib.sh"
SRC=$1
BIN=$2
VERSION=$3
if [ "$(id -u)" != 0 ]; then
    echo "skipped: installing a package into the machine needs root"
    exit 77
fi

# --- build ---
QUB_BUILD_DIR=$BIN "$SRC/scripts/package" "$BOX/pkg" >"$BOX/package.log" 2>&1 ||
    fail "scripts/package: $(cat "$BOX/package.log")"
DEB=$BOX/pkg/qub_${VERSION}_$(dpkg --print-architecture).deb
[ -f "$DEB" ] || fail "no package $DEB: $(ls "$BOX/pkg")"

# Dependencies computed by dpkg-shlibdeps, not listed by hand.
depends=$(dpkg-deb -f "$DEB" Depends)
for lib in libc6 libqt6widgets6 libcurl4 libomniorb4; do
    [[ "$depends" == *"$lib"* ]] || fail "Depends lacks $lib: $depends"
done

# lintian: neither an error nor a warning (what it still says at the info
# level is explained beside the package settings in packaging/CMakeLists.txt).
lintian --no-cfg --fail-on none --display-level '>=warning' "$DEB" >"$BOX/lintian.log" 2>&1
if grep -E '^[EW]: ' "$BOX/lintian.log"; then
    fail "lintian: errors or unexplained warnings (see above)"
fi

# The folder kits: their files and nothing else.
for kit in "client:Korvel.dll Qub2Clnt.ini updater" "editor:qub1to2cfg qub1to2cfg.conf" "tools:Dravik.exe refserver"; do
    name=qub-${kit%%:*}-$VERSION-linux
    files=$(tar -tzf "$BOX/pkg/$name.tar.gz" | grep -v '/$' | sed "s|^$name/||" | sort | tr '\n' ' ')
    [ "$files" = "${kit#*:} " ] || fail "kit $name holds: $files"
done

# --- install (one package test at a time on this machine) ---
LOCKS=/run/lock
[ -d "$LOCKS" ] || LOCKS=/tmp
exec 9>"$LOCKS/qub-package-test.lock"
flock 9
# Folders that were there before, to tell which ones the package brought.
DIRS_BEFORE=$(find /usr -xdev -type d 2>/dev/null | sort)
dpkg_locked() { grep -q 'lock' "$BOX/dpkg.log"; }
dpkg_retry() {
    local i
    for ((i = 0; i < 600; i++)); do
        dpkg "$@" >"$BOX/dpkg.log" 2>&1 && return 0
        dpkg_locked || return 1
        sleep 0.2
    done
    return 1
}
check "dpkg -i: $(cat "$BOX/dpkg.log" 2>/dev/null)" dpkg_retry -i "$DEB"
on_exit 'dpkg_retry -r qub'
PACKAGE_FILES=$(dpkg -L qub)

for f in /usr/lib/qub/client/updater /usr/lib/qub/client/Korvel.dll /usr/lib/qub/editor/qub1to2cfg; do
    ! readelf -d "$f" | grep -Eq 'RPATH|RUNPATH' || fail "$f carries an RPATH"
done
contents=$(dpkg-deb -c "$DEB")
for page in updater qub1to2cfg qub-setup-client qub-setup-editor; do
    [[ "$contents" == *"./usr/share/man/man1/$page.1.gz"* ]] || fail "the package lacks $page.1.gz"
done
# (A machine whose dpkg is told to leave manual pages out has none to find.)
if [ -e /usr/share/man/man1/updater.1.gz ]; then
    [ "$(man -w updater)" = /usr/share/man/man1/updater.1.gz ] || fail "man -w updater: $(man -w updater 2>&1)"
    man -w qub-setup-editor >/dev/null 2>&1 || fail "man finds no page for qub-setup-editor"
fi

# --- a client folder and an automatic update with the installed programs ---
sandbox_env "$BOX/env"
CLIENT=$BOX/client
REF=$BOX/reference
mkdir -p "$REF"
cp "$BIN/bin/Dravik.exe" "$REF/Dravik.exe"
head -c 300000 /dev/urandom >"$REF/A.BPL"
head -c 5000 /dev/urandom >"$REF/B.BPL"
printf '@echo off\r\n' >"$REF/BRISMET.BAT"
mkdir -p "$CLIENT"
# An older client program, to be replaced and then started again.
cp "$BIN/bin/Dravik.exe" "$CLIENT/Dravik.exe"
echo "older build" >>"$CLIENT/Dravik.exe"
echo "old" >"$CLIENT/A.BPL"
echo "extra" >"$CLIENT/OLD.BPL"
out=$(env "${SANDBOX_ENV[@]}" qub-setup-client "$CLIENT" 2>&1) || fail "qub-setup-client: $out"
entry=$(ls "$BOX"/env/data/applications/qub-updater-*.desktop) || fail "no menu entry: $out"
desktop-file-validate "$entry" || fail "menu entry is not valid"

"$BIN/bin/refserver" --reference "$REF" --delete-extra --port 0 --port-file "$BOX/port" \
    --record "$BOX/requests.jsonl" >"$BOX/refserver.log" 2>&1 &
REFSERVER=$!
on_exit "kill $REFSERVER; wait $REFSERVER"
wait_for 600 test -s "$BOX/port" || fail "refserver did not start: $(cat "$BOX/refserver.log")"
sed -i "s|^URL=.*|URL=http://127.0.0.1:$(cat "$BOX/port")/|" "$CLIENT/Qub2Clnt.ini"
cp "$CLIENT/Qub2Clnt.ini" "$BOX/ini.expected"

env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "${SANDBOX_ENV[@]}" \
    timeout 300 "$CLIENT/updater" /UPDATEMODE >"$BOX/updater.out" 2>&1
status=$?
LOG=$BOX/env/data/ClientUpdater/ClientLog/QubBoot.log
[ $status = 0 ] || fail "updater /UPDATEMODE: status $status: $(cat "$BOX/updater.out" "$LOG" 2>/dev/null)"
# The updater starts the delivered client again; it records its start and ends.
wait_for 600 test -s "$CLIENT/Dravik.exe.calls.log" || fail "the client was not started again: $(cat "$LOG")"

expected="A.BPL B.BPL BRISMET.BAT Dravik.exe Dravik.exe.calls.log Korvel.dll Qub2Clnt.ini updater "
actual=$(cd "$CLIENT" && find . -mindepth 1 | sed 's|^\./||' | sort | tr '\n' ' ')
[ "$actual" = "$expected" ] || fail "client folder holds: $actual"
for f in A.BPL B.BPL BRISMET.BAT Dravik.exe; do
    cmp -s "$REF/$f" "$CLIENT/$f" || fail "$f differs from the reference"
done
for f in updater Korvel.dll; do
    cmp -s "/usr/lib/qub/client/$f" "$CLIENT/$f" || fail "$f differs from the installed template"
done
cmp -s "$BOX/ini.expected" "$CLIENT/Qub2Clnt.ini" || fail "Qub2Clnt.ini was changed"
modes=$(cd "$CLIENT" && stat -c '%n:%a' A.BPL B.BPL BRISMET.BAT Dravik.exe Korvel.dll Qub2Clnt.ini updater | tr '\n' ' ')
[ "$modes" = "A.BPL:644 B.BPL:644 BRISMET.BAT:644 Dravik.exe:755 Korvel.dll:644 Qub2Clnt.ini:644 updater:755 " ] ||
    fail "modes: $modes"
[ "$(cat "$CLIENT/Dravik.exe.calls.log")" = "/AFTERUPDATE" ] ||
    fail "client started with: $(cat "$CLIENT/Dravik.exe.calls.log")"
grep -q "Connection close: ok" "$LOG" || fail "the log does not end the session: $(cat "$LOG")"

# --- remove: nothing of the package stays ---
kill $REFSERVER
wait $REFSERVER 2>/dev/null
check "dpkg -r: $(cat "$BOX/dpkg.log" 2>/dev/null)" dpkg_retry -r qub
CLEANUPS=()
left=''
while IFS= read -r path; do
    [ -n "$path" ] || continue
    if [ -d "$path" ] && ! [ -L "$path" ]; then
        grep -qxF -- "$path" <<<"$DIRS_BEFORE" || left+=" $path"
    elif [ -e "$path" ] || [ -L "$path" ]; then
        left+=" $path"
    fi
done <<<"$PACKAGE_FILES"
[ -z "$left" ] || fail "dpkg -r left:$left"
! dpkg -s qub >/dev/null 2>&1 || fail "dpkg still knows qub: $(dpkg -s qub | head -3)"
# The client folder set up from the package is the administrator's and stays.
[ -x "$CLIENT/updater" ] || fail "removing the package removed the client folder's updater"

echo "debian package: all checks passed"
