#!/bin/bash
# The install rules and the setup commands, without the package: the folder
# kits lay out exactly their files with no RPATH; the system layout, installed
# under a private prefix, gives qub-setup-client and qub-setup-editor, which
# copy the templates, keep a newer program and every settings file, say what
# they did and write a valid menu entry for any folder name.
# Usage: install_test.sh BINARY_DIR VERSION
source "$(dirname "$0")/lib.sh"
BIN=$1
VERSION=$2

install_component() {
    cmake --install "$BIN" --component "$1" --prefix "$2" >"$BOX/install.log" 2>&1 ||
        fail "cmake --install --component $1: $(cat "$BOX/install.log")"
}
listing() { (cd "$1" && find . -mindepth 1 | sed 's|^\./||' | sort | tr '\n' ' '); }
no_rpath() {
    local f
    for f in "$@"; do
        ! readelf -d "$f" | grep -Eq 'RPATH|RUNPATH' || fail "$f carries an RPATH: $(readelf -d "$f" | grep -E 'RPATH|RUNPATH')"
    done
}

# --- folder kits ---
declare -A KIT=([client]="Korvel.dll Qub2Clnt.ini updater " [editor]="qub1to2cfg qub1to2cfg.conf "
    [tools]="Dravik.exe refserver ")
for component in client editor tools; do
    install_component $component "$BOX/kit-$component"
    [ "$(listing "$BOX/kit-$component")" = "${KIT[$component]}" ] ||
        fail "kit $component holds: $(listing "$BOX/kit-$component")"
done
no_rpath "$BOX"/kit-client/{updater,Korvel.dll} "$BOX/kit-editor/qub1to2cfg" "$BOX"/kit-tools/*
# Moved elsewhere, a kit's program still runs.
mv "$BOX/kit-client" "$BOX/moved"
[ "$("$BOX/moved/updater" --version)" = "updater (QUB) $VERSION" ] || fail "the moved kit's updater does not run"
cmp -s "$BOX/moved/Qub2Clnt.ini" "$(dirname "$0")/../../packaging/Qub2Clnt.ini" || fail "kit's Qub2Clnt.ini differs"

# --- system layout under a private prefix ---
install_component system "$BOX/usr"
SETUP_CLIENT=$BOX/usr/bin/qub-setup-client
SETUP_EDITOR=$BOX/usr/bin/qub-setup-editor
T=$BOX/usr/lib/qub
sandbox_env "$BOX/env"
setup() {
    OUT=$(env "${SANDBOX_ENV[@]}" "$@" 2>&1)
    STATUS=$?
}
expect() {
    local status=$1 text=$2
    [ "$STATUS" = "$status" ] || fail "status $STATUS (wanted $status): $OUT"
    [[ "$OUT" == *"$text"* ]] || fail "no '$text' in: $OUT"
    [[ "$OUT" != *"warning:"* ]] || fail "a warning: $OUT"
}
mode() { stat -c %a -- "$1"; }

# A folder name with a blank, quotes, $, ` and %: the menu entry must still
# start exactly this program.
CLIENT="$BOX/папка клиента \"q\" \$HOME \`x\` 100%"
setup "$SETUP_CLIENT" "$CLIENT"
expect 0 "создана папка $CLIENT"
for line in "скопирован updater" "скопирован Korvel.dll" "скопирован образец Qub2Clnt.ini" "папка готова: $CLIENT"; do
    expect 0 "$line"
done
[ "$(listing "$CLIENT")" = "Korvel.dll Qub2Clnt.ini updater " ] || fail "client folder holds: $(listing "$CLIENT")"
for f in updater Korvel.dll Qub2Clnt.ini; do
    cmp -s "$T/client/$f" "$CLIENT/$f" || fail "$f is not the template"
done
[ "$(mode "$CLIENT/updater")/$(mode "$CLIENT/Korvel.dll")/$(mode "$CLIENT/Qub2Clnt.ini")" = 755/644/644 ] ||
    fail "modes: $(mode "$CLIENT/updater")/$(mode "$CLIENT/Korvel.dll")/$(mode "$CLIENT/Qub2Clnt.ini")"

# The menu entry: valid, and its Exec read back as the desktop does (string
# escapes, then %% and shell-like double quotes) names the program.
entries=("$BOX"/env/data/applications/qub-updater-*.desktop)
[ ${#entries[@]} = 1 ] && [ -f "${entries[0]}" ] || fail "menu entries: ${entries[*]}"
out=$(desktop-file-validate "${entries[0]}" 2>&1) && [ -z "$out" ] || fail "desktop-file-validate: $out"
exec_value=$(sed -n 's/^Exec=//p' "${entries[0]}")
exec_value=$(printf '%s' "$exec_value" | sed 's/\\\\/\\/g; s/%%/%/g')
eval "exec_path=$exec_value"
[ "$exec_path" = "$CLIENT/updater" ] || fail "Exec gives '$exec_path'"
grep -qx "Icon=qub-updater" "${entries[0]}" || fail "no icon in the menu entry"

# Again: nothing to do, and the settings file the user changed stays.
echo "; edited" >>"$CLIENT/Qub2Clnt.ini"
cp "$CLIENT/Qub2Clnt.ini" "$BOX/ini.saved"
setup "$SETUP_CLIENT" --no-menu "$CLIENT"
expect 0 "updater уже на месте"
expect 0 "Qub2Clnt.ini уже есть, оставлен без изменений"
cmp -s "$CLIENT/Qub2Clnt.ini" "$BOX/ini.saved" || fail "Qub2Clnt.ini was changed"

# A program file with a version note of the given version.
versioned() {
    local major=$1 minor=$2
    printf 'ELF padding\275\004\357\376\000\000\001\000%b%b\000\000\000\000 end' \
        "$(printf '\\%03o\\%03o' $((minor & 255)) $((minor >> 8)))" \
        "$(printf '\\%03o\\%03o' $((major & 255)) $((major >> 8)))" >"$3"
}
versioned 9 0 "$CLIENT/updater"
cp "$CLIENT/updater" "$BOX/newer"
setup "$SETUP_CLIENT" --no-menu "$CLIENT"
expect 2 "updater не заменён: версия в папке 9.0.0.0, в пакете $VERSION"
cmp -s "$CLIENT/updater" "$BOX/newer" || fail "a newer updater was overwritten"
versioned 0 9 "$CLIENT/updater"
setup "$SETUP_CLIENT" --no-menu "$CLIENT"
expect 0 "заменён updater (версия в папке 0.9.0.0, в пакете $VERSION)"
cmp -s "$CLIENT/updater" "$T/client/updater" || fail "an older updater was kept"

# Without a version note the file time decides.
echo "other" >"$CLIENT/Korvel.dll"
touch -d '+1 day' "$CLIENT/Korvel.dll"
setup "$SETUP_CLIENT" --no-menu "$CLIENT"
expect 2 "Korvel.dll не заменён: файл в папке новее файла пакета"
[ "$(cat "$CLIENT/Korvel.dll")" = other ] || fail "a newer Korvel.dll was overwritten"
touch -d '2001-01-01' "$CLIENT/Korvel.dll"
setup "$SETUP_CLIENT" --no-menu "$CLIENT"
expect 0 "заменён Korvel.dll"
cmp -s "$CLIENT/Korvel.dll" "$T/client/Korvel.dll" || fail "an older Korvel.dll was kept"
[ -z "$(find "$CLIENT" -name '*.qub-setup.*')" ] || fail "temporary copies left"

# The editor's folder.
EDITOR_DIR=$BOX/конвертор
mkdir -p "$EDITOR_DIR"
setup "$SETUP_EDITOR" --menu-dir "$BOX/menu" "$EDITOR_DIR"
expect 0 "скопирован qub1to2cfg"
expect 0 "скопирован qub1to2cfg.conf"
expect 0 "в папке нет конвертора qub1to2.exe"
[ "$(listing "$EDITOR_DIR")" = "qub1to2cfg qub1to2cfg.conf " ] || fail "editor folder holds: $(listing "$EDITOR_DIR")"
out=$(desktop-file-validate "$BOX"/menu/qub1to2cfg-*.desktop 2>&1) && [ -z "$out" ] || fail "editor entry: $out"
touch "$EDITOR_DIR/QUB1TO2.EXE"
setup "$SETUP_EDITOR" --no-menu "$EDITOR_DIR"
[[ "$OUT" != *qub1to2.exe* ]] || fail "the converter was reported missing: $OUT"

# Run by root for somebody else's folder, the copies are the folder owner's.
if [ "$(id -u)" = 0 ]; then
    OTHERS=$BOX/others
    mkdir -p "$OTHERS"
    chown 65534:65534 "$OTHERS"
    setup "$SETUP_CLIENT" --no-menu "$OTHERS"
    expect 0 "папка готова"
    owners=$(stat -c %u:%g "$OTHERS"/* | sort -u)
    [ "$owners" = 65534:65534 ] || fail "copies owned by $owners"
fi

# Wrong use.
setup "$SETUP_CLIENT"
expect 1 "не указана папка"
setup "$SETUP_CLIENT" a b
expect 1 "папка указана дважды"
setup "$SETUP_CLIENT" --frobnicate x
expect 1 "неизвестный ключ --frobnicate"
setup "$SETUP_CLIENT" --version
expect 0 "qub-setup-client (QUB) $VERSION"
setup "$SETUP_EDITOR" --help
expect 0 "Использование: qub-setup-editor"

echo "install rules and setup commands: all checks passed"
