#!/usr/bin/env bash
# The overview under load through lighttpd with the demo's configuration
# (OHMSENTRY_TIMEOUT 5): 50 requests at once for a fleet of 12 UPSes, a
# third of which hold every connection for 90 s without a word.  Every
# request must answer 200, showing the silent ones as unreachable, long
# before those 90 s, and no status.cgi may be left running afterwards, nor
# after 50 clients that give up on a silent UPS.  The bound is three
# deadlines: a page that waits on a silent host still fails it by far, while
# a machine busy with the rest of the suite, where starting 50 programs at
# once can add seconds, does not.  How fast the pages are is the
# benchmarks' business.  The same configuration serves nothing of the CGI
# directory but the project's programs.
#   overview_load_test.sh SOURCE_DIR GAUGE_CGI STATUS_CGI SIMULATOR
set -euo pipefail
root=$1 gauge_cgi=$2 status_cgi=$3 simulator=$4
source "$(dirname "$0")/lib.sh"
require curl curl
require lighttpd lighttpd

port=8080
take_addresses web 1 "$port"
address=${web[0]}
requests=50 deadline=5 limit=15 hold=90
take_addresses fleet 12
sim_args=()
for i in $(seq 12); do
    host=${fleet[$((i - 1))]}
    case $((i % 3)) in
        0) sim_args+=(--address "$host,silent") ;;
        1) sim_args+=(--address "$host,online") ;;
        2) sim_args+=(--address "$host,onbatt") ;;
    esac
done

lay_out_cgi "$gauge_cgi" "$status_cgi" "${fleet[0]}"
for host in "${fleet[@]:1}"; do
    printf 'MONITOR %s "fleet UPS"\n' "$host" >>"$WORK/etc/hosts.conf"
done
cp -r "$root/deploy/demo/." "$WORK/www/"
chmod -R a+rX "$WORK/www"

# The silent ones hold every connection for longer than the test runs.
spawn "$simulator" --samples "$root/deploy/sample" --timeout "$hold" "${sim_args[@]}" 2>>"$WORK/simulator.log"
for host in "${fleet[@]}"; do
    wait_for_port "$host" 7000 || fail_to_listen simulator "$host" 7000
done

user=$(id -un) group=$(id -gn)
[ "$(id -u)" -ne 0 ] || { user=nobody; group=$(id -gn nobody); }
OHMSENTRY_BIND=$address OHMSENTRY_PORT=$port OHMSENTRY_DOCROOT="$WORK/www" \
    OHMSENTRY_CGIDIR="$WORK/lib/cgi-bin" OHMSENTRY_CONFDIR="$WORK/etc" \
    OHMSENTRY_USER=$user OHMSENTRY_GROUP=$group OHMSENTRY_DATABASE=off \
    spawn lighttpd -D -f "$root/deploy/lighttpd/demo-stack.conf" 2>>"$WORK/lighttpd.log"
wait_for_port "$address" "$port" || fail_to_listen lighttpd "$address" "$port"
grep -q "\"OHMSENTRY_TIMEOUT\" => \"$deadline\"" "$root/deploy/lighttpd/demo-stack.conf" ||
    fail "demo-stack.conf no longer sets OHMSENTRY_TIMEOUT to $deadline"

# All at once; curl's own limit keeps the test bounded if the page is not.
url="http://$address:$port/"
clients=()
for i in $(seq "$requests"); do
    curl -s -o "$WORK/page.$i" -m 60 -w '%{http_code} %{time_total} %{time_connect} %{time_starttransfer}\n' \
        "$url" >"$WORK/result.$i" &
    clients+=($!)
done
for pid in "${clients[@]}"; do wait "$pid" || true; done

slow=0 longest=0
for i in $(seq "$requests"); do
    read -r code took connected first <"$WORK/result.$i" || code=none
    [ "$code" = 200 ] || fail "request $i: status $code"
    awk -v t="$took" -v l="$limit" 'BEGIN { exit !(t <= l) }' ||
        { echo "request $i took $took s (connected at $connected s, first byte at $first s)" >&2; slow=$((slow + 1)); }
    longest=$(awk -v t="$took" -v m="$longest" 'BEGIN { print (t > m ? t : m) }')
done
[ "$slow" -eq 0 ] || fail "$slow of $requests overview requests took more than $limit s"

# The demo's configuration runs and serves nothing else of the CGI directory.
check_cgi_dir_locked "http://$address:$port"

# The page itself: every host, the silent ones unreachable.
for host in "${fleet[@]}"; do
    grep -qF "$host" "$WORK/page.1" || fail "the overview lacks $host"
done
grep -q 'On battery' "$WORK/page.1" || fail "the overview shows no UPS on battery"
grep -q 'Unreachable' "$WORK/page.1" || fail "the overview shows no unreachable UPS"

# Answered means done: no status.cgi may outlive its answer by long.
for _ in $(seq 20); do
    pgrep -f "$WORK/lib/cgi-bin/status.cgi" >/dev/null || break
    sleep 0.1
done
left=$(pgrep -f "$WORK/lib/cgi-bin/status.cgi" || true)
[ -z "$left" ] || fail "status.cgi still running after every answer: $(echo $left)"
# Clients that give up: 50 requests for a silent UPS, each client gone
# after a second.  Their programs must not outlive the deadline.
started=$(date +%s.%N)
clients=()
for i in $(seq "$requests"); do
    curl -s -o /dev/null -m 1 "http://$address:$port/cgi-bin/status.cgi?host=${fleet[2]}" &
    clients+=($!)
done
for pid in "${clients[@]}"; do wait "$pid" || true; done
while pgrep -f "$WORK/lib/cgi-bin/status.cgi" >/dev/null; do
    awk -v s="$started" -v now="$(date +%s.%N)" -v l="$limit" 'BEGIN { exit !(now - s <= l) }' ||
        fail "$(pgrep -c -f "$WORK/lib/cgi-bin/status.cgi") status.cgi still running $limit s after their clients came and went"
    sleep 0.1
done
echo "ok: $requests overview requests within $limit s (longest $longest s), none left running;" \
     "$requests abandoned requests ended within $limit s"
