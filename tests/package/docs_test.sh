#!/bin/bash
# The manual pages render without a single warning (groff -ww, as man runs
# it, and man itself), and updater(1) keeps up with the README: every exit
# status of its table and every client ini key it names. The menu entry
# templates pass desktop-file-validate.
# Usage: docs_test.sh SOURCE_DIR BINARY_DIR
source "$(dirname "$0")/lib.sh"
SRC=$1
BIN=$2
MAN=$BIN/packaging/man

for page in updater qub1to2cfg qub-setup-client; do
    file=$MAN/$page.1
    [ -f "$file" ] || fail "no manual page $file"
    # -k: through preconv, as man does; the pages are UTF-8.
    warnings=$(groff -k -ww -z -man -Tutf8 "$file" 2>&1)
    [ -z "$warnings" ] || fail "groff -ww on $page.1: $warnings"
    warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings=all -l "$file" 2>&1 >/dev/null)
    [ -z "$warnings" ] || fail "man -l $page.1: $warnings"
    whatis=$(lexgrog "$file" 2>&1) || fail "no whatis entry in $page.1: $whatis"
    [ -f "$file.gz" ] && zcmp -s "$file.gz" "$file" || fail "$page.1.gz is not $page.1 compressed"
done

for entry in "$SRC"/packaging/applications/*.desktop; do
    out=$(desktop-file-validate "$entry" 2>&1) && [ -z "$out" ] || fail "desktop-file-validate $entry: $out"
done

# Exit statuses: the README's table of the updater against the page's section.
readme_statuses=$(awk '/^Exit status of `updater`/ {t = 1; next}
    t && /^\| *[0-9]+ *\|/ {gsub(/[| ]/, "", $2); print $2; next}
    t && /^$/ && seen++ {exit}' FS='|' "$SRC/README.md" | sort -n | tr '\n' ' ')
page_statuses=$(awk '/^\.SH "КОД ЗАВЕРШЕНИЯ"/ {t = 1; next} /^\.SH/ {t = 0}
    t && prev == ".TP" && /^\.B [0-9]+$/ {print $2} {prev = $0}' "$MAN/updater.1" | sort -n | tr '\n' ' ')
[ -n "$readme_statuses" ] || fail "no exit status table found in README.md"
[ "$readme_statuses" = "$page_statuses" ] ||
    fail "exit statuses: README.md has $readme_statuses, packaging/man/updater.1 has $page_statuses"

# Client ini keys the README names: "[SECTION] Key", "in [SECTION]: Key",
# "Key=value" in backquotes, and the lines of its ini examples.
keys=$(python3 - "$SRC/README.md" <<'PY'
import re, sys
text = open(sys.argv[1], encoding="utf-8").read()
sections = "COMMON|SERVER|HTTP|CORBA"
keys = set(re.findall(r"`\[(?:%s)\] ([A-Za-z]\w*)`" % sections, text))
keys |= set(re.findall(r"in `\[(?:%s)\]`:\s*`([A-Za-z]\w*)`" % sections, text))
for block in re.findall(r"```\n(.*?)```", text, re.S):
    if re.search(r"^\[(?:%s)\]$" % sections, block, re.M):
        keys |= set(re.findall(r"^([A-Za-z]\w*)=", block, re.M))
keys |= set(k for k in re.findall(r"`([A-Z][A-Za-z]+)=[^`]*`", text))
print("\n".join(sorted(keys)))
PY
)
[ -n "$keys" ] || fail "no ini keys found in README.md"
missing=''
for key in $keys; do
    grep -qw -- "$key" "$MAN/updater.1" || missing+=" $key"
done
[ -z "$missing" ] || fail "README.md names ini keys that packaging/man/updater.1 does not:$missing"

echo "docs: all checks passed"
