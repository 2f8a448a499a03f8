#!/usr/bin/env bash
# 256 UPSes in one scrape: one simulator process on 256 loopback addresses,
# metrics.cgi through lighttpd asking every one of them at once.  Each
# scrape must answer within the deadline (OHMSENTRY_TIMEOUT, 5 s by
# default) with ups_up 1 for every host, and pass promtool's check.
# Prints the scrape times: docs/performance.md records them.
#   scale_test.sh SOURCE_DIR METRICS_CGI SIMULATOR
set -euo pipefail
root=$1 metrics_cgi=$2 simulator=$3
source "$root/tests/metrics/lib.sh"
require lighttpd lighttpd
require promtool prometheus
require curl curl

HOSTS=${SCALE_HOSTS:-256}  # SCALE_HOSTS=1 or 512 to compare
SCRAPES=10
DEADLINE_S=5
take_server web 8080

# One address a host.
take_addresses addresses "$HOSTS"
listen=()
for address in "${addresses[@]}"; do listen+=(-a "$address,online"); done
spawn "$simulator" --samples "$root/deploy/sample" "${listen[@]}" 2>>"$WORK/simulator.log"
for address in "${addresses[@]}"; do
    wait_for_port "$address" 7000 || fail_to_listen simulator "$address" 7000
done

mkdir -p "$WORK/etc"
printf 'MONITOR %s\n' "${addresses[@]}" >"$WORK/etc/hosts.conf"
snippet "$root/deploy/lighttpd/gauges.conf" >"$WORK/gauges.conf"
serve_metrics "$metrics_cgi" "$web" "$WORK/gauges.conf"

times=()
for _ in $(seq "$SCRAPES"); do
    took=$(curl -s -o "$WORK/body" -w '%{time_total}' "http://$web/cgi-bin/metrics.cgi") ||
        fail "scrape failed"
    times+=("$took")
    awk -v limit="$DEADLINE_S" -v t="$took" 'BEGIN { exit !(t < limit) }' ||
        fail "scrape took $took s, over the deadline of $DEADLINE_S s"
    up=$(grep -c '^ups_up{.*} 1$' "$WORK/body" || true)
    [ "$up" = "$HOSTS" ] || fail "$up of $HOSTS hosts up"
done
promtool check metrics <"$WORK/body" >"$WORK/promtool.log" 2>&1 || fail "promtool: $(cat "$WORK/promtool.log")"
[ ! -s "$WORK/promtool.log" ] || fail "promtool: $(cat "$WORK/promtool.log")"

printf '%s\n' "${times[@]}" | sort -n | awk -v hosts="$HOSTS" -v bytes="$(wc -c <"$WORK/body")" '
    { t[NR] = $1 }
    END { printf "ok: %d hosts, %d bytes a scrape; %d scrapes: min %.3f s, median %.3f s, max %.3f s\n",
                 hosts, bytes, NR, t[1], (t[int((NR + 1) / 2)] + t[int(NR / 2) + 1]) / 2, t[NR] }'
