#!/usr/bin/env bash
# What the recorder's database buys a fleet with silent hosts: the overview
# of 64 UPS hosts of which a third never answer, answered from the
# database, against the page of one healthy UPS fetched live (target:
# within 2×), and against the same overview fetched live (which waits out
# the deadline for the silent ones); and the scrape of 256 hosts with a
# quarter silent from the database (target: under 100 ms).  Runs of the
# commands compared are interleaved, one of each in turn, so a machine that
# slows down or speeds up weighs on all alike.
#   bench/recorded_pages.sh [--runs N]      (default 100 of each)
# One simulator plays every host on 127.4.X.Y port 7000; run it in a
# network namespace of its own (unshare -n) on a machine that shares them.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

read_runs "bench/recorded_pages.sh [--runs N]" 100 "$@"
# The deadline the live pages wait for silent hosts, as shipped.
TIMEOUT=5

bench_build status.cgi metrics.cgi ohmsentry-simulator ohmsentry-recorder

address() { echo "127.4.$(($1 / 200)).$(($1 % 200 + 1))"; }

# fleet NAME HOSTS SILENT_EVERY: a host list of HOSTS, every SILENT_EVERY-th
# host's daemon never answering, and its database recorded by two cycles.
fleet() {
    local name=$1 hosts=$2 every=$3 i args=()
    mkdir -p "$work/$name"
    for i in $(seq 0 $((hosts - 1))); do
        printf 'MONITOR %s "UPS %d"\n' "$(address "$i")" "$i" >>"$work/$name/hosts.conf"
        if [ $((i % every)) -eq $((every - 1)) ]; then
            args+=(--address "$(address "$i"),silent")
        else
            args+=(--address "$(address "$i"),online")
        fi
    done
    "$dir/bin/ohmsentry-simulator" --samples "$ROOT/deploy/sample" --timeout 30 "${args[@]}" \
        2>>"$work/simulator.log" &
    pids+=($!)
    wait_for_port "$(address $((hosts - 1)))" 7000 || wait_for_port "$(address 0)" 7000 ||
        { echo "the simulator did not start" >&2; exit 1; }
    for _ in 1 2; do
        "$dir/bin/ohmsentry-recorder" --once --interval 600 --timeout 1 --confdir "$work/$name" \
            --database "$work/$name/history.db" 2>>"$work/recorder.log" ||
            { echo "the recorder did not write its cycle" >&2; exit 1; }
    done
}

fleet overview 64 3
printf 'MONITOR %s "UPS 0"\n' "$(address 0)" >"$work/one.conf"
mkdir -p "$work/one" && mv "$work/one.conf" "$work/one/hosts.conf"

# page CONFDIR DATABASE QUERY: one request as the web server makes it.
page() {
    env -i QUERY_STRING="$3" SCRIPT_NAME=/cgi-bin/status.cgi OHMSENTRY_CONFDIR="$1" \
        OHMSENTRY_DATABASE="$2" OHMSENTRY_TIMEOUT=$TIMEOUT "$cgi" >"$work/out"
}
# The answers must be what they claim, or the timing means nothing.
page "$work/overview" "$work/overview/history.db" ""
grep -q ', from the recorder\.' "$work/out" || { echo "the overview does not answer from the recorder" >&2; exit 1; }
[ "$(grep -c 'badge b-ok">On line' "$work/out")" = 43 ] || { echo "the overview does not show 43 healthy hosts" >&2; exit 1; }
page "$work/one" off "host=$(address 0)"
grep -q 'badge b-ok">On line' "$work/out" || { echo "the one-UPS page is not healthy" >&2; exit 1; }

for _ in $(seq 10); do page "$work/overview" "$work/overview/history.db" ""; page "$work/one" off "host=$(address 0)"; done
for _ in $(seq "$runs"); do
    t0=$EPOCHREALTIME; page "$work/overview" "$work/overview/history.db" ""
    t1=$EPOCHREALTIME; page "$work/one" off "host=$(address 0)"
    t2=$EPOCHREALTIME
    echo "${t0/./} ${t1/./} ${t2/./}"
done | awk '{ print $2 - $1, $3 - $2 }' >"$work/times"
# The live overview waits out the deadline: a few runs say enough.
for _ in 1 2 3; do
    t0=$EPOCHREALTIME; page "$work/overview" off ""; t1=$EPOCHREALTIME
    echo $((${t1/./} - ${t0/./}))
done >"$work/live"

# The scrape of 256 with a quarter silent, from the database.
kill "${pids[@]}" 2>/dev/null || true
wait 2>/dev/null || true
pids=()
fleet scrape 256 4
scrape() {
    env -i OHMSENTRY_CONFDIR="$work/scrape" OHMSENTRY_DATABASE="$work/scrape/history.db" \
        OHMSENTRY_TIMEOUT=$TIMEOUT "$metrics" >"$work/out"
}
scrape
grep -q '^ups_recorder_last_cycle_timestamp_seconds ' "$work/out" ||
    { echo "the scrape does not answer from the recorder" >&2; exit 1; }
[ "$(grep -c '^ups_up{.*} 1$' "$work/out")" = 192 ] || { echo "the scrape does not show 192 hosts up" >&2; exit 1; }
for _ in $(seq "$runs"); do
    t0=$EPOCHREALTIME; scrape; t1=$EPOCHREALTIME
    echo $((${t1/./} - ${t0/./}))
done >"$work/scrapes"

recorded=$(cut -d' ' -f1 "$work/times" | median) one=$(cut -d' ' -f2 "$work/times" | median)
live=$(median <"$work/live") scraped=$(median <"$work/scrapes")
awk -v r="$recorded" -v o="$one" -v l="$live" -v s="$scraped" -v n="$runs" 'BEGIN {
    printf "Median wall time, exec to exit (µs); the first two interleaved, %d runs each:\n\n", n
    printf "| request | median | this / one UPS live |\n|---|--:|--:|\n"
    printf "| one UPS, live (report and event log) | %d | 1.00× |\n", o
    printf "| overview of 64, a third silent, from the database | %d | %.2f× |\n", r, r / o
    printf "| the same overview, live (3 runs) | %d | %.0f× |\n", l, l / o
    printf "| metrics.cgi, 256 hosts, a quarter silent, from the database | %d | %.2f× |\n", s, s / o
    printf "\nTarget: the overview from the database within 2× the one-UPS page: %s\n", r <= 2 * o ? "met" : "**missed**"
    printf "Target: the scrape of 256 under 100 ms: %s\n", s < 100000 ? "met" : "**missed**"
}'
