#!/usr/bin/env bash
# What a long report costs the JSON of one UPS: the document of a host whose
# report has 1,500 lines past the sample's, against the same host's plain
# report (target: within 3×).  Whole status.cgi processes, exec to exit,
# their runs interleaved, one of each in turn, so a machine that slows down
# or speeds up weighs on both alike.
#   bench/long_report.sh [--runs N]      (default 200 of each)
# The two simulators listen on port 7000 of addresses from the tests'
# address allocator, so the benchmark runs beside the demo and the suite.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

read_runs "bench/long_report.sh [--runs N]" 200 "$@"
LINES=1500

bench_build status.cgi ohmsentry-simulator test-net
TEST_NET_COMMAND="$dir/bin/test-net"
source "$ROOT/tests/support/test_net.sh"

take_addresses addresses 2
plain=${addresses[0]} long=${addresses[1]}
{
    cat "$ROOT/deploy/sample/status.txt"
    for i in $(seq "$LINES"); do printf 'X%d:1\n' "$i"; done
} >"$work/long.txt"
"$dir/bin/ohmsentry-simulator" --address "$plain" --samples "$ROOT/deploy/sample" 2>>"$work/simulator.log" &
pids+=($!)
"$dir/bin/ohmsentry-simulator" --address "$long" --samples "$ROOT/deploy/sample" --status "$work/long.txt" \
    2>>"$work/simulator.log" &
pids+=($!)
printf 'MONITOR %s "plain"\nMONITOR %s "long"\n' "$plain" "$long" >"$work/hosts.conf"
for address in "$plain" "$long"; do
    wait_for_port "$address" 7000 ||
        { echo "simulator on $address did not start; the address is held by $(address_holder "$address" 7000)" >&2; exit 1; }
done

# json HOST: the host's document, as the web server asks for it.
json() {
    env -i QUERY_STRING="host=$1&format=json" SCRIPT_NAME=/cgi-bin/status.cgi OHMSENTRY_CONFDIR="$work" \
        OHMSENTRY_DATABASE=off OHMSENTRY_TIMEOUT=5 "$cgi" >"$work/out"
}
# The long document must hold the whole report, or the timing means nothing.
json "$long"
grep -q "\"X$LINES\": \"1\"" "$work/out" || { echo "the long report's JSON lacks its last line" >&2; exit 1; }

for _ in $(seq 10); do json "$plain"; json "$long"; done
for _ in $(seq "$runs"); do
    t0=$EPOCHREALTIME; json "$plain"
    t1=$EPOCHREALTIME; json "$long"
    t2=$EPOCHREALTIME
    echo "${t0/./} ${t1/./} ${t2/./}"
done | awk '{ print $2 - $1, $3 - $2 }' >"$work/times"

short=$(cut -d' ' -f1 "$work/times" | median) longer=$(cut -d' ' -f2 "$work/times" | median)
awk -v p="$short" -v l="$longer" -v n="$runs" -v lines="$LINES" 'BEGIN {
    printf "Median wall time of %d interleaved runs each (µs):\n\n", n
    printf "| request | median | this / plain |\n|---|--:|--:|\n"
    printf "| JSON of one UPS, the sample report | %d | 1.00× |\n", p
    printf "| JSON of one UPS, %d lines more | %d | %.2f× |\n", lines, l, l / p
    printf "\nTarget: the long report within 3× the plain one: %s\n", l <= 3 * p ? "met" : "**missed**"
}'
