#!/usr/bin/env bash
# Writes FILE (alert rules or an Alertmanager configuration) to standard
# output with every "for", "keep_firing_for", "group_wait",
# "group_interval" and "repeat_interval" divided by DIVISOR, in
# milliseconds: the shipped timings, only faster, for a test that watches
# them play out in seconds.  Nothing else of the file changes.
#   scaled_timings.sh DIVISOR FILE
set -euo pipefail
divisor=$1 file=$2
awk -v divisor="$divisor" '
    BEGIN { per["ms"] = 1; per["s"] = 1000; per["m"] = 60000; per["h"] = 3600000; per["d"] = 86400000; per["w"] = 604800000 }
    # Milliseconds of a duration such as 30s, 2m, 1h30m or 500ms; -1 when
    # it is none.
    function milliseconds(text,    total, number, unit) {
        total = 0
        if (text !~ /^([0-9]+(ms|s|m|h|d|w))+$/)
            return -1
        while (match(text, /^[0-9]+(ms|s|m|h|d|w)/)) {
            number = substr(text, 1, RLENGTH)
            text = substr(text, RLENGTH + 1)
            unit = number
            sub(/^[0-9]+/, "", unit)
            total += (number + 0) * per[unit]
        }
        return total
    }
    match($0, /^ *(for|keep_firing_for|group_wait|group_interval|repeat_interval): /) {
        key = substr($0, 1, RLENGTH)
        value = substr($0, RLENGTH + 1)
        ms = milliseconds(value)
        if (ms < 0) {
            print FILENAME ":" NR ": not a duration: " value > "/dev/stderr"
            failed = 1
        }
        scaled = int(ms / divisor + 0.5)
        print key (scaled > 0 ? scaled : 1) "ms"
        next
    }
    { print }
    END { exit failed }
' "$file"
