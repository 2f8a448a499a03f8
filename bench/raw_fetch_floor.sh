#!/usr/bin/env bash
# What the recorder's database buys a large fleet: the views of 256 UPS
# hosts answered from the database, against the raw-fetch floor, the bare
# fetch of the same 256 hosts' status (bench/fleet_floor: connections,
# requests and replies in one poll loop, nothing else), which is the least
# any live view of them can cost.  Target: every database view at most
# 0.6× the floor.  The live overview of the same hosts is timed beside
# them.  Whole processes, exec to exit; the runs of all the commands are
# interleaved, one of each in turn, so a machine that slows down or speeds
# up weighs on all alike.  With valgrind at hand, the instructions of each
# database view (callgrind, the whole process) are counted too.
#   bench/raw_fetch_floor.sh [--runs N]      (default 100 of each)
# One simulator per host, on port 7000 of 256 addresses from the tests'
# address allocator, so the benchmark runs beside the demo and the suite.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

read_runs "bench/raw_fetch_floor.sh [--runs N]" 100 "$@"
HOSTS=256

bench_build status.cgi metrics.cgi fleet_floor ohmsentry-simulator ohmsentry-recorder test-net
TEST_NET_COMMAND="$dir/bin/test-net"
source "$ROOT/tests/support/test_net.sh"
floor="$dir/bench/fleet_floor"

take_addresses addresses "$HOSTS"
for i in $(seq "$HOSTS"); do
    address=${addresses[$((i - 1))]}
    "$dir/bin/ohmsentry-simulator" --address "$address" --samples "$ROOT/deploy/sample" 2>>"$work/simulator.log" &
    pids+=($!)
    printf 'MONITOR %s "UPS %d"\n' "$address" "$i" >>"$work/hosts.conf"
done
for address in "${addresses[@]}"; do
    wait_for_port "$address" 7000 ||
        { echo "simulator on $address did not start; the address is held by $(address_holder "$address" 7000)" >&2; exit 1; }
done
# Two cycles, as a running recorder leaves it; fresh for half an hour.
for _ in 1 2; do
    "$dir/bin/ohmsentry-recorder" --once --interval 600 --timeout 2 --confdir "$work" \
        --database "$work/history.db" 2>>"$work/recorder.log" ||
        { echo "the recorder did not write its cycle" >&2; exit 1; }
done

# view DATABASE QUERY [PROGRAM]: one request as the web server makes it.
view() {
    env -i QUERY_STRING="$2" SCRIPT_NAME=/cgi-bin/status.cgi OHMSENTRY_CONFDIR="$work" \
        OHMSENTRY_DATABASE="$1" OHMSENTRY_TIMEOUT=5 "${3:-$cgi}" >"$work/out"
}
db="$work/history.db"
# The answers must be what they claim, or the timing means nothing.
"$floor" "${addresses[@]}" >/dev/null || { echo "the floor did not fetch every host" >&2; exit 1; }
view "$db" ""
grep -q ', from the recorder\.' "$work/out" || { echo "the overview does not answer from the recorder" >&2; exit 1; }
[ "$(grep -c 'badge b-ok">On line' "$work/out")" = "$HOSTS" ] ||
    { echo "the overview from the database does not show $HOSTS healthy hosts" >&2; exit 1; }
view off ""
[ "$(grep -c 'badge b-ok">On line' "$work/out")" = "$HOSTS" ] ||
    { echo "the live overview does not show $HOSTS healthy hosts" >&2; exit 1; }
view "$db" "" "$metrics"
grep -q '^ups_recorder_last_cycle_timestamp_seconds ' "$work/out" ||
    { echo "the scrape does not answer from the recorder" >&2; exit 1; }
[ "$(grep -c '^ups_up{.*} 1$' "$work/out")" = "$HOSTS" ] || { echo "the scrape does not show $HOSTS hosts up" >&2; exit 1; }

# Microseconds of each run, one line per round: the floor, the overview
# from the database as HTML and as JSON, the scrape from the database, the
# overview live.
round() {
    local t0 t1 t2 t3 t4 t5
    t0=$EPOCHREALTIME; "$floor" "${addresses[@]}" >/dev/null
    t1=$EPOCHREALTIME; view "$db" ""
    t2=$EPOCHREALTIME; view "$db" "format=json"
    t3=$EPOCHREALTIME; view "$db" "" "$metrics"
    t4=$EPOCHREALTIME; view off ""
    t5=$EPOCHREALTIME
    echo "${t0/./} ${t1/./} ${t2/./} ${t3/./} ${t4/./} ${t5/./}"
}
for _ in $(seq 5); do round >/dev/null; done
for _ in $(seq "$runs"); do round; done |
    awk '{ print $2 - $1, $3 - $2, $4 - $3, $5 - $4, $6 - $5 }' >"$work/times"

# instructions QUERY [PROGRAM]: callgrind's count of one view from the
# database, or "-" without valgrind.
instructions() {
    command -v valgrind >/dev/null || { echo -; return; }
    env -i QUERY_STRING="$1" SCRIPT_NAME=/cgi-bin/status.cgi OHMSENTRY_CONFDIR="$work" OHMSENTRY_DATABASE="$db" \
        OHMSENTRY_TIMEOUT=5 valgrind --tool=callgrind --callgrind-out-file=/dev/null "${2:-$cgi}" 2>&1 >/dev/null |
        sed -n 's/.*Collected : //p'
}

median_of() { cut -d' ' -f"$1" "$work/times" | median; }
base=$(median_of 1) html=$(median_of 2) json=$(median_of 3) scraped=$(median_of 4) live=$(median_of 5)
awk -v b="$base" -v h="$html" -v j="$json" -v m="$scraped" -v l="$live" -v n="$runs" -v hosts="$HOSTS" \
    -v ih="$(instructions "")" -v ij="$(instructions "format=json")" -v im="$(instructions "" "$metrics")" '
    function count(i) { return i == "-" ? "-" : sprintf("%.1f M", i / 1e6) }
    BEGIN {
    printf "Median wall time of %d interleaved runs each (µs); instructions by callgrind:\n\n", n
    printf "| request | median | this / floor | instructions |\n|---|--:|--:|--:|\n"
    printf "| floor: the bare fetch of %d hosts | %d | 1.00× | |\n", hosts, b
    printf "| overview of %d from the database | %d | %.2f× | %s |\n", hosts, h, h / b, count(ih)
    printf "| overview of %d as JSON from the database | %d | %.2f× | %s |\n", hosts, j, j / b, count(ij)
    printf "| metrics.cgi, %d hosts from the database | %d | %.2f× | %s |\n", hosts, m, m / b, count(im)
    printf "| overview of %d live | %d | %.2f× | |\n", hosts, l, l / b
    worst = h; if (j > worst) worst = j; if (m > worst) worst = m
    printf "\nTarget: every view of %d from the database at most 0.6× the floor: %s\n", hosts,
        worst <= 0.6 * b ? "met" : "**missed**"
}'
