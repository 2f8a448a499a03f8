#!/usr/bin/env bash
# The recorder's unit as the service manager measures and runs it: its
# exposure by `systemd-analyze security` at most 3.0, and the shipped
# --notify programs (curl, and sendmail where one is installed) still
# working inside its sandbox.
#   unit_sandbox_test.sh UNIT_FILE NOTIFY_DIR
# Exit 77 (skipped) without systemd-analyze; the run inside the sandbox
# needs root and a running service manager, and without them only the
# exposure is checked.
unit=$1
notify=$2
command -v systemd-analyze >/dev/null 2>&1 || { echo "systemd-analyze not found"; exit 77; }
fail() { echo "FAIL: $*"; exit 1; }

# --threshold: the exit status says whether the exposure (in tenths) is above it.
report=$(systemd-analyze security --offline=yes --no-pager --threshold=30 "$unit" 2>&1)
status=$?
echo "$report" | grep 'Overall exposure'
[ "$status" -eq 0 ] || fail "exposure above 3.0: $(echo "$report" | grep '✗')"

state=$(systemctl is-system-running 2>/dev/null)
case "$state" in
    running | degraded) ;;
    *) echo "no running service manager ($state): the programs are not run in the sandbox"; exit 0 ;;
esac
[ "$(id -u)" -eq 0 ] || { echo "not root: the programs are not run in the sandbox"; exit 0; }

# The unit's own sandbox lines, as properties of a transient service.
sandbox=()
while IFS= read -r line; do
    sandbox+=(-p "$line")
done < <(sed -n '/^\[Service\]/,/^\[/p' "$unit" |
    grep -E '^(NoNewPrivileges|Protect|Private|Restrict|Capability|Lock|Memory|SystemCall|UMask)')
[ "${#sandbox[@]}" -ge 40 ] || fail "only $((${#sandbox[@]} / 2)) sandbox lines found in $unit"

# The web hook to a loopback port where nothing answers: curl runs, fails
# to connect, and says so (exit 7); a system call the filter refuses would
# kill it instead.  The script goes in as the shell's command text, since
# the sandbox's private /tmp hides the test's own files.
webhook=$(sed 's#^URL=.*#URL=http://127.0.0.1:9/ups#' "$notify/ohmsentry-notify-webhook")
run() {
    systemd-run --quiet --wait --pipe --collect "${sandbox[@]}" -p User=nobody -p Group=nogroup \
        --setenv=OHMSENTRY_EVENT=onbatt --setenv=OHMSENTRY_HOST=127.0.0.1 \
        --setenv=OHMSENTRY_DESCRIPTION=Rack --setenv=OHMSENTRY_TIME=2026-12-21T14:31:05Z \
        --setenv=OHMSENTRY_STATUS=ONBATT --setenv=OHMSENTRY_CHARGE_PERCENT=84 \
        --setenv=OHMSENTRY_RUNTIME_MINUTES=31.2 --setenv=OHMSENTRY_MESSAGE="Rack is on battery" \
        --setenv=PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin -- "$@"
}
# The status of the program, as a shell beside it saw it: 128 and more when
# a signal (SIGSYS from the system call filter) ended it.
program_status() {
    printf '%s\n' "$1" | sed -n 's/^exit status //p' | tail -n 1
}
out=$(run /bin/sh -c 'sh -c "$1" ohmsentry-notify-webhook onbatt; echo "exit status $?"' sh "$webhook" 2>&1)
status=$(program_status "$out")
[ -n "$status" ] && [ "$status" -lt 128 ] && [ "$status" -ne 0 ] ||
    fail "the web hook under the sandbox: $out"
echo "$out" | grep -q 'Failed to connect' || fail "curl did not run as expected: $out"
# The recorder itself, one cycle into the sandbox's own /tmp, with a
# notification runner started (it runs nothing: a first poll notifies
# only what it finds wrong).
recorder=$(sed -n 's/^ExecStart=//p' "$unit")
out=$(run /bin/sh -c '"$1" --once -d /nonexistent -D /tmp/history.db -t 0.5 --notify /bin/true; echo "exit status $?"' \
      sh "$recorder" 2>&1)
[ "$(program_status "$out")" = 0 ] || fail "the recorder under the sandbox: $out"
if command -v sendmail >/dev/null 2>&1; then
    # -bv verifies the recipient and sends nothing.
    out=$(run /bin/sh -c 'sendmail -bv root </dev/null; echo "exit status $?"' 2>&1)
    status=$(program_status "$out")
    [ -n "$status" ] && [ "$status" -lt 128 ] || fail "sendmail under the sandbox: $out"
else
    echo "no sendmail installed: only curl is run in the sandbox"
fi
echo ok
