#!/bin/bash
# The staging run's systemd user units pass systemd-analyze verify for a
# client folder instance, and start the updater of that folder with /STAGE.
# Usage: systemd_test.sh SOURCE_DIR
source "$(dirname "$0")/lib.sh"
SRC=$1

if ! command -v systemd-analyze >/dev/null; then
    echo "systemd: systemd-analyze is missing (package systemd), test skipped"
    exit 77
fi
client="$BOX/client folder"
mkdir -p "$client" "$BOX/units"
printf '#!/bin/sh\nexit 0\n' >"$client/updater"
chmod +x "$client/updater"
instance=$(systemd-escape --path "$client")
for kind in service timer; do
    cp "$SRC/packaging/systemd/qub-stage@.$kind" "$BOX/units/qub-stage@$instance.$kind"
done
# --man=no: the units name updater(1), which a build tree has not installed.
out=$(cd "$BOX/units" && XDG_RUNTIME_DIR=${XDG_RUNTIME_DIR:-$BOX} \
    systemd-analyze --user verify --man=no "qub-stage@$instance.service" "qub-stage@$instance.timer" 2>&1) ||
    fail "systemd-analyze verify: $out"
[ -z "$out" ] || fail "systemd-analyze verify warns: $out"
# The unit runs the updater of the very folder it was made for, and nothing is enabled by itself.
grep -q '^ExecStart=%f/updater /STAGE$' "$SRC/packaging/systemd/qub-stage@.service" ||
    fail "ExecStart of qub-stage@.service is not %f/updater /STAGE"
grep -q '^WantedBy=timers.target$' "$SRC/packaging/systemd/qub-stage@.timer" || fail "the timer is not for timers.target"
echo "systemd: all checks passed"
