#!/usr/bin/env bash
# Fetches a gauge through lighttpd with the shipped demo config and checks that
# the body is the image gauge.cgi writes when run directly.
set -euo pipefail
lighttpd=$1 root=$2 cgi=$3

source "$root/scripts/lib.sh"
source "$root/tests/support/test_net.sh"

work=$(mktemp -d)
server=
trap 'kill "$server" 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT

take_addresses web 1 8080
export OHMSENTRY_BIND=${web[0]} OHMSENTRY_PORT=8080
export OHMSENTRY_DOCROOT="$root/deploy/demo" OHMSENTRY_CGIDIR=$(dirname "$cgi")
"$lighttpd" -D -f "$root/deploy/lighttpd/demo.conf" 2>"$work/server.log" &
server=$!

base="http://$OHMSENTRY_BIND:$OHMSENTRY_PORT"
wait_for_port "$OHMSENTRY_BIND" "$OHMSENTRY_PORT" || {
    echo "FAIL: lighttpd does not listen on $OHMSENTRY_BIND port $OHMSENTRY_PORT, which is held by" \
         "$(address_holder "$OHMSENTRY_BIND" "$OHMSENTRY_PORT")" >&2
    exit 1
}

query='display=battcap&value=64.5&value2=20'
curl -s -D "$work/headers" -o "$work/body" "$base/cgi-bin/gauge.cgi?$query"
gauge_image "$cgi" "$query" >"$work/direct"

fail() { echo "FAIL: $*" >&2; cat "$work/headers" "$work/server.log" >&2; exit 1; }
head -n 1 "$work/headers" | grep -q '^HTTP/1.1 200 ' || fail "status is not 200"
grep -qi '^Content-Type: image/gif' "$work/headers" || fail "content type is not image/gif"
grep -qi '^Pragma: no-cache' "$work/headers" || fail "no Pragma header"
cmp -s "$work/body" "$work/direct" || fail "body differs from the CGI's own image"

curl -s -o "$work/page" "$base/"
grep -q 'gauge.cgi' "$work/page" || fail "demo page not served"
echo "ok"
