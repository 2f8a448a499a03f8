#!/usr/bin/env bash
# What the overview of a room full of UPSes costs against the page of one:
# whole status.cgi processes, exec to exit, against 64 simulated status
# services that all answer (one per loopback address).  The runs of the
# commands compared are interleaved, one of each in turn, so a machine that
# slows down or speeds up during the run weighs on both alike.
#   bench/status_pages.sh [--runs N]      (default 200 of each)
# The simulators listen on 127.3.0.1 to 127.3.0.64, port 7000; run it in a
# network namespace of its own (unshare -n) on a machine that shares them.
set -euo pipefail
source "$(dirname "$0")/../scripts/lib.sh"

runs=200
case "${1:-}" in
    --runs) runs=${2:?--runs needs a number} ;;
    "") ;;
    *) echo "usage: bench/status_pages.sh [--runs N]" >&2; exit 2 ;;
esac
HOSTS=64
NET=127.3.0

dir="$ROOT/build-bench"
configure "$dir" -DOHMSENTRY_BUILD_TESTS=OFF
build "$dir" status.cgi ohmsentry-simulator >/dev/null
cgi="$dir/cgi-bin/status.cgi"
simulator="$dir/bin/ohmsentry-simulator"
work=$(mktemp -d)
pids=()
stop() {
    local pid
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap stop EXIT

mkdir -p "$work/fleet" "$work/one"
for i in $(seq "$HOSTS"); do
    "$simulator" --address "$NET.$i" --port 7000 2>>"$work/simulator.log" &
    pids+=($!)
    printf 'MONITOR %s "UPS %d"\n' "$NET.$i" "$i" >>"$work/fleet/hosts.conf"
done
printf 'MONITOR %s "UPS 1"\n' "$NET.1" >"$work/one/hosts.conf"
for i in $(seq "$HOSTS"); do
    wait_for_port "$NET.$i" 7000 || { echo "simulator on $NET.$i did not start" >&2; exit 1; }
done

# page CONFDIR QUERY: one request as the web server makes it.
page() {
    env -i QUERY_STRING="$2" SCRIPT_NAME=/cgi-bin/status.cgi OHMSENTRY_CONFDIR="$1" \
        OHMSENTRY_TIMEOUT=5 "$cgi" >"$work/out"
}
# The answers must be whole pages of healthy hosts, or the timing means nothing.
page "$work/fleet" ""
[ "$(grep -c 'badge b-ok">On line' "$work/out")" = "$HOSTS" ] ||
    { echo "the overview does not show $HOSTS healthy hosts" >&2; exit 1; }
page "$work/fleet" "host=$NET.1"
grep -q 'badge b-ok">On line' "$work/out" || { echo "the one-UPS page is not healthy" >&2; exit 1; }

# Microseconds of each run, one line per round: overview of 64, page of one
# UPS, overview of one.
for _ in $(seq 10); do page "$work/fleet" ""; page "$work/fleet" "host=$NET.1"; done
for _ in $(seq "$runs"); do
    t0=$EPOCHREALTIME; page "$work/fleet" ""
    t1=$EPOCHREALTIME; page "$work/fleet" "host=$NET.1"
    t2=$EPOCHREALTIME; page "$work/one" ""
    t3=$EPOCHREALTIME
    echo "${t0/./} ${t1/./} ${t2/./} ${t3/./}"
done | awk '{ print $2 - $1, $3 - $2, $4 - $3 }' >"$work/times"

median() { cut -d' ' -f"$1" "$work/times" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
fleet=$(median 1) one=$(median 2) single=$(median 3)
awk -v f="$fleet" -v o="$one" -v s="$single" -v n="$runs" -v h="$HOSTS" 'BEGIN {
    printf "Median wall time of %d interleaved runs each (µs):\n\n", n
    printf "| request | median | overview of %d / this |\n|---|--:|--:|\n", h
    printf "| overview of %d healthy hosts | %d | 1.00× |\n", h, f
    printf "| one UPS (report and event log) | %d | %.2f× |\n", o, f / o
    printf "| overview of 1 host | %d | %.2f× |\n", s, f / s
    printf "\nTarget: the overview of %d at most 3× a one-host page: %s\n", h, f <= 3 * o ? "met" : "**missed**"
}'
