#!/usr/bin/env bash
# What the views of a room full of UPSes cost: whole status.cgi and
# metrics.cgi processes, exec to exit, against 64 simulated status services
# that all answer (one per loopback address), each as a ratio to the floor
# of any fleet view (bench/fleet_floor: the protocol work alone for the same
# 64 hosts, with poll), and the overview against the page of one UPS.  The
# runs of the commands compared are interleaved, one of each in turn, so a
# machine that slows down or speeds up during the run weighs on all alike.
#   bench/status_pages.sh [--runs N]      (default 200 of each)
# The simulators listen on port 7000 of 64 addresses from the tests'
# address allocator, so the benchmark runs beside the demo and the suite.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

read_runs "bench/status_pages.sh [--runs N]" 200 "$@"
HOSTS=64

bench_build status.cgi metrics.cgi fleet_floor ohmsentry-simulator test-net
TEST_NET_COMMAND="$dir/bin/test-net"
source "$ROOT/tests/support/test_net.sh"
floor="$dir/bench/fleet_floor"
simulator="$dir/bin/ohmsentry-simulator"

mkdir -p "$work/fleet" "$work/one"
take_addresses addresses "$HOSTS"
first=${addresses[0]}
for i in $(seq "$HOSTS"); do
    address=${addresses[$((i - 1))]}
    "$simulator" --address "$address" --port 7000 --samples "$ROOT/deploy/sample" 2>>"$work/simulator.log" &
    pids+=($!)
    printf 'MONITOR %s "UPS %d"\n' "$address" "$i" >>"$work/fleet/hosts.conf"
done
printf 'MONITOR %s "UPS 1"\n' "$first" >"$work/one/hosts.conf"
for address in "${addresses[@]}"; do
    wait_for_port "$address" 7000 ||
        { echo "simulator on $address did not start; the address is held by $(address_holder "$address" 7000)" >&2; exit 1; }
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
page "$work/fleet" "host=$first"
grep -q 'badge b-ok">On line' "$work/out" || { echo "the one-UPS page is not healthy" >&2; exit 1; }

scrape() {
    env -i OHMSENTRY_CONFDIR="$work/fleet" OHMSENTRY_TIMEOUT=5 "$metrics" >"$work/out"
}
scrape
[ "$(grep -c '^ups_up{.*} 1$' "$work/out")" = "$HOSTS" ] ||
    { echo "the scrape does not show $HOSTS hosts up" >&2; exit 1; }

# Microseconds of each run, one line per round: the floor, the overview of
# 64 as HTML and as JSON, the scrape of 64, the page of one UPS, the
# overview of one.
for _ in $(seq 10); do page "$work/fleet" ""; page "$work/fleet" "host=$first"; done
for _ in $(seq "$runs"); do
    t0=$EPOCHREALTIME; "$floor" "${addresses[@]}" >/dev/null
    t1=$EPOCHREALTIME; page "$work/fleet" ""
    t2=$EPOCHREALTIME; page "$work/fleet" "format=json"
    t3=$EPOCHREALTIME; scrape
    t4=$EPOCHREALTIME; page "$work/fleet" "host=$first"
    t5=$EPOCHREALTIME; page "$work/one" ""
    t6=$EPOCHREALTIME
    echo "${t0/./} ${t1/./} ${t2/./} ${t3/./} ${t4/./} ${t5/./} ${t6/./}"
done | awk '{ print $2 - $1, $3 - $2, $4 - $3, $5 - $4, $6 - $5, $7 - $6 }' >"$work/times"

# median_of N: the median of the N-th timing of the rounds.
median_of() { cut -d' ' -f"$1" "$work/times" | median; }
base=$(median_of 1) fleet=$(median_of 2) json=$(median_of 3) scraped=$(median_of 4) one=$(median_of 5) single=$(median_of 6)
awk -v b="$base" -v f="$fleet" -v j="$json" -v m="$scraped" -v o="$one" -v s="$single" -v n="$runs" -v h="$HOSTS" 'BEGIN {
    printf "Median wall time of %d interleaved runs each (µs):\n\n", n
    printf "| request | median | this / floor |\n|---|--:|--:|\n"
    printf "| floor: the protocol work alone for %d hosts | %d | 1.00× |\n", h, b
    printf "| overview of %d healthy hosts | %d | %.2f× |\n", h, f, f / b
    printf "| overview of %d as JSON | %d | %.2f× |\n", h, j, j / b
    printf "| metrics.cgi, %d hosts | %d | %.2f× |\n", h, m, m / b
    printf "| one UPS (report and event log) | %d | %.2f× |\n", o, o / b
    printf "| overview of 1 host | %d | %.2f× |\n", s, s / b
    worst = f; if (j > worst) worst = j; if (m > worst) worst = m
    printf "\nTarget: every view of %d hosts within 2× the floor: %s\n", h, worst <= 2 * b ? "met" : "**missed**"
    printf "Target: the overview of %d at most 3× a one-host page: %s\n", h, f <= 3 * o ? "met" : "**missed**"
}'
