#!/usr/bin/env bash
# Load through lighttpd with the shipped demo config: gauge requests from
# queries.txt over parallel connections with wrk, every response a GIF, a sample
# of bodies the same image gauge.cgi writes when run directly; then the same
# server's rate for a static GIF of the same size.
#   tests/load/run.sh [GAUGE_CGI]      (default build/cgi-bin/gauge.cgi)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../../scripts/lib.sh"
source "$here/../support/test_net.sh"

cgi=$(realpath "${1:-$ROOT/build/cgi-bin/gauge.cgi}")
[ -x "$cgi" ] || { echo "no gauge.cgi at $cgi; build it first" >&2; exit 2; }
ensure_packages lighttpd wrk curl

port=8080
take_addresses web 1 "$port"
bind=${web[0]}
gauge_requests=24000 gauge_minimum=20000 static_requests=100000
threads=2 connections=8 time_limit=120

work=$(mktemp -d)
server="" load=""
cleanup() {
    [ -z "$load" ] || kill "$load" 2>/dev/null || true
    [ -z "$server" ] || kill "$server" 2>/dev/null || true
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; cat "$work/server.log" >&2 2>/dev/null || true; exit 1; }

grep -v '^#' "$here/queries.txt" >"$work/queries"
sed 's|^|/cgi-bin/gauge.cgi?|' "$work/queries" >"$work/gauge.paths"
echo /gauge.gif >"$work/static.paths"

# The demo page plus one gauge image, served as a plain file.
cp -r "$ROOT/deploy/demo" "$work/docroot"
gauge_image "$cgi" "$(head -n 1 "$work/queries")" >"$work/docroot/gauge.gif" || fail "no image for the static file"

OHMSENTRY_CGIDIR=$(dirname "$cgi")
export OHMSENTRY_BIND=$bind OHMSENTRY_PORT=$port OHMSENTRY_DOCROOT="$work/docroot" OHMSENTRY_CGIDIR
lighttpd -D -f "$ROOT/deploy/lighttpd/demo.conf" 2>"$work/server.log" &
server=$!
base="http://$bind:$port"
wait_for_port "$bind" "$port" ||
    fail "lighttpd does not listen on $bind port $port, which is held by $(address_holder "$bind" "$port")"

# run_load PATHS COUNT: wrk until every thread has its share of COUNT requests
# (or the time limit ends it); leaves the script's summary line in $summary.
run_load() {
    local finished="$work/finished"
    : >"$finished"
    wrk -t "$threads" -c "$connections" -d "${time_limit}s" --timeout 10s -s "$here/load.lua" \
        "$base" -- "$1" "$2" "$threads" "$finished" >"$work/wrk.out" &
    load=$!
    while kill -0 "$load" 2>/dev/null && [ "$(wc -l <"$finished")" -lt "$threads" ]; do
        sleep 0.1
    done
    kill -INT "$load" 2>/dev/null || true   # wrk ends its run on SIGINT
    local status=0
    wait "$load" || status=$?
    load=""
    [ "$status" -eq 0 ] || { cat "$work/wrk.out" >&2; fail "wrk exited with $status"; }
    summary=$(grep '^completed ' "$work/wrk.out") || fail "no summary from wrk"
}

# check_run SUMMARY MINIMUM: every response a GIF, no socket error, enough of them.
check_run() {
    local completed bad errors
    read -r _ completed _ bad _ errors _ <<<"$1"
    [ "$bad" -eq 0 ] || fail "$bad responses were not 200 with image/gif"
    [ "$errors" -eq 0 ] || fail "$errors socket errors or timeouts"
    [ "$completed" -ge "$2" ] || fail "only $completed requests completed, fewer than $2"
}

# Every query of the list, fetched once more: the body is the image gauge.cgi
# writes for it when run directly, past its header block.
check_bodies() {
    local query n=0
    while IFS= read -r query; do
        n=$((n + 1))
        curl -s -D "$work/headers" -o "$work/body" "$base/cgi-bin/gauge.cgi?$query"
        gauge_image "$cgi" "$query" >"$work/direct" || fail "$cgi does not answer '$query'"
        head -n 1 "$work/headers" | grep -q '^HTTP/1.1 200 ' || fail "not 200 for $query"
        grep -qi '^Content-Type: image/gif' "$work/headers" || fail "not image/gif for $query"
        cmp -s "$work/body" "$work/direct" || fail "body differs from gauge.cgi's own for $query"
    done <"$work/queries"
    echo "$n bodies match gauge.cgi's own images"
}

run_load "$work/gauge.paths" "$gauge_requests"
gauge=$summary
check_run "$gauge" "$gauge_minimum"
check_bodies
run_load "$work/static.paths" "$static_requests"
static=$summary
check_run "$static" 1

size=$(stat -c %s "$work/docroot/gauge.gif")
rate() { read -r _ n _ _ _ _ _ s _ r <<<"$1"; echo "$n requests in $s s: $r requests/s"; }
echo "gauge.cgi through lighttpd ($connections connections): $(rate "$gauge")"
echo "static $size-byte GIF, same server:      $(rate "$static")"
