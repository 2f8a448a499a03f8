#!/bin/sh
# systemd-analyze verify on the recorder's unit: it must load without a
# complaint (unknown keys are only warned about, so any output fails too).
#   unit_verify.sh UNIT_FILE
# Exit 77 (skipped) without systemd-analyze.
command -v systemd-analyze >/dev/null 2>&1 || { echo "systemd-analyze not found"; exit 77; }
# The manual page is not installed where man looks while the tests run.
out=$(systemd-analyze verify --man=no "$1" 2>&1)
status=$?
if [ "$status" -ne 0 ] || [ -n "$out" ]; then
    echo "systemd-analyze verify $1: status $status"
    echo "$out"
    exit 1
fi
