#!/usr/bin/env bash
# What the batteries page costs against the overview, both from the
# recorder's database: 64 UPSes with a year of discharges each (two a week,
# every fourth a self-test, recorded through the recorder's own cycle by
# scripted-batteries), the batteries page against the overview of the same
# fleet (target: within 2×), and the batteries page's JSON beside them.
# Runs of the commands compared are interleaved, one of each in turn, so a
# machine that slows down or speeds up weighs on all alike.  Nothing is
# fetched: the database is fresh, so no page opens a connection.
#   bench/batteries_page.sh [--runs N]      (default 100 of each)
set -euo pipefail
source "$(dirname "$0")/lib.sh"

read_runs "bench/batteries_page.sh [--runs N]" 100 "$@"
bench_build status.cgi scripted-batteries

# The hosts are only names here: 127.4.X.Y, which no page asks.
hosts=()
for i in $(seq 0 63); do hosts+=("127.4.$((i / 200)).$((i % 200 + 1))"); done
"$dir/scripted-batteries" --year 52 "$work/history.db" "$work" "${hosts[@]}" ||
    { echo "the fleet was not recorded" >&2; exit 1; }

# page QUERY: one request as the web server makes it.
page() {
    env -i QUERY_STRING="$1" SCRIPT_NAME=/cgi-bin/status.cgi OHMSENTRY_CONFDIR="$work" \
        OHMSENTRY_DATABASE="$work/history.db" "$cgi" >"$work/out"
}
# The answers must be what they claim, or the timing means nothing.
page ""
grep -q ', from the recorder\.' "$work/out" || { echo "the overview does not answer from the recorder" >&2; exit 1; }
page "view=batteries"
[ "$(grep -c '<tr id="battery-' "$work/out")" = 64 ] || { echo "the batteries page lacks rows" >&2; exit 1; }
grep -q 'passed (OK)' "$work/out" || { echo "the batteries page has no self-tests" >&2; exit 1; }
discharges=$(env -i QUERY_STRING="host=${hosts[0]}&format=json" SCRIPT_NAME=/cgi-bin/status.cgi \
    OHMSENTRY_CONFDIR="$work" OHMSENTRY_DATABASE="$work/history.db" "$cgi" | grep -o '"kind": ' | wc -l)
[ "$discharges" -ge 100 ] || { echo "a host has $discharges discharges, not a year's" >&2; exit 1; }

for _ in $(seq 10); do page ""; page "view=batteries"; done
for _ in $(seq "$runs"); do
    t0=$EPOCHREALTIME; page ""
    t1=$EPOCHREALTIME; page "view=batteries"
    t2=$EPOCHREALTIME; page "view=batteries&format=json"
    t3=$EPOCHREALTIME
    echo "${t0/./} ${t1/./} ${t2/./} ${t3/./}"
done | awk '{ print $2 - $1, $3 - $2, $4 - $3 }' >"$work/times"

overview=$(cut -d' ' -f1 "$work/times" | median) batteries=$(cut -d' ' -f2 "$work/times" | median)
json=$(cut -d' ' -f3 "$work/times" | median)
awk -v o="$overview" -v b="$batteries" -v j="$json" -v n="$runs" 'BEGIN {
    printf "Median wall time, exec to exit (µs); interleaved, %d runs each:\n\n", n
    printf "| request | median | this / overview |\n|---|--:|--:|\n"
    printf "| overview of 64, from the database | %d | 1.00× |\n", o
    printf "| batteries page of 64, a year of discharges each | %d | %.2f× |\n", b, b / o
    printf "| the same as JSON | %d | %.2f× |\n", j, j / o
    printf "\nTarget: the batteries page within 2× the overview: %s\n", b <= 2 * o ? "met" : "**missed**"
}'
