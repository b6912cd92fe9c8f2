#!/bin/sh
# Stand-in for the converter qub1to2.exe in the editor's tests: records that it
# ran, with how many arguments, and the settings file it found when it started.
# QUB_STANDIN_MARKER names the record; QUB_STANDIN_INI the settings file.
[ -n "$QUB_STANDIN_MARKER" ] || exit 1
{
    echo "program: $0"
    echo "arguments: $#"
    echo "--- ini"
    [ -n "$QUB_STANDIN_INI" ] && cat "$QUB_STANDIN_INI"
} > "$QUB_STANDIN_MARKER.part" && mv "$QUB_STANDIN_MARKER.part" "$QUB_STANDIN_MARKER"
