#!/usr/bin/env bash
# A real Prometheus scrapes metrics.cgi through lighttpd from simulated
# UPSes, one on line, one on battery, one that never answers and one address
# where nothing listens, and evaluates the shipped alert rules.  Its HTTP
# API must then give each UPS's values as the simulator reports them, and
# the alerts for the UPS on battery and the unreachable ones as pending or
# firing.  Prometheus runs unprivileged, everything on loopback in a scratch
# directory, and all of it is stopped on every way out.
#   prometheus_test.sh SOURCE_DIR METRICS_CGI SIMULATOR
set -euo pipefail
root=$1 metrics_cgi=$2 simulator=$3
here=$(cd "$(dirname "$0")" && pwd)
source "$root/tests/metrics/lib.sh"
require lighttpd lighttpd
require prometheus prometheus
require curl curl
require jq jq

take_addresses ups 4
online=${ups[0]} onbatt=${ups[1]} nobody_there=${ups[2]} silent=${ups[3]}
take_server web 8080
take_server prom 9090

# Polls for at most this long before the test fails.
WAIT_S=30

spawn "$simulator" --samples "$root/deploy/sample" -a "$online,online" \
    -a "$onbatt,$here/onbatt.txt" -a "$silent,silent" 2>>"$WORK/simulator.log"
for address in "$online" "$onbatt" "$silent"; do
    wait_for_port "$address" 7000 || fail_to_listen simulator "$address" 7000
done

mkdir -p "$WORK/etc" "$WORK/prometheus/data"
printf 'MONITOR %s "on line"\nMONITOR %s "on battery"\nMONITOR %s "switched off"\nMONITOR %s "hung"\n' \
    "$online" "$onbatt" "$nobody_there" "$silent" >"$WORK/etc/hosts.conf"

# The shipped snippet, with a deadline short enough for a 1 s scrape that
# includes the silent UPS.
snippet "$root/deploy/lighttpd/gauges.conf" |
    sed 's#"OHMSENTRY_TIMEOUT" => "[0-9.]*"#"OHMSENTRY_TIMEOUT" => "0.5"#' >"$WORK/gauges.conf"
grep -q '^ *[^#]*"OHMSENTRY_TIMEOUT" => "0.5"' "$WORK/gauges.conf" ||
    fail "the lighttpd snippet has no OHMSENTRY_TIMEOUT setting to shorten"
serve_metrics "$metrics_cgi" "$web" "$WORK/gauges.conf"

# Scraping and rule evaluation every second, so that values arrive and an
# alert turns pending within a few seconds.
cp "$root/deploy/prometheus/ohmsentry-rules.yml" "$WORK/prometheus/"
cat >"$WORK/prometheus/prometheus.yml" <<CONF
global:
  scrape_interval: 1s
  scrape_timeout: 1s
  evaluation_interval: 1s
rule_files:
  - ohmsentry-rules.yml
scrape_configs:
  - job_name: ohmsentry
    metrics_path: /cgi-bin/metrics.cgi
    static_configs:
      - targets: ["$web"]
CONF

unprivileged "$WORK/prometheus/data"
start_prometheus "$prom"

ready() { curl -sf "http://$prom/-/ready" >/dev/null; }
until_true ready ||
    fail "Prometheus did not become ready on $prom, which is held by $(address_holder "${prom%:*}" "${prom#*:}")"

# query PROMQL: "ups value" lines of the instant query's result, sorted; "-"
# stands for a missing ups label.
query() {
    curl -sf "http://$prom/api/v1/query" --data-urlencode "query=$1" |
        jq -r '.data.result[] | "\(.metric.ups // "-") \(.value[1])"' | sort
}

# expect PROMQL EXPECTED: waits until the query gives EXPECTED, whose lines
# are sorted as the query's are (the addresses come in any order).
expect() {
    local promql=$1 expected
    expected=$(sort <<<"$2")
    have() { [ "$(query "$promql")" = "$expected" ]; }
    until_true have || fail "query $promql gave '$(query "$promql")', expected '$expected'"
}

expect 'ups_up' "$online 1
$onbatt 1
$nobody_there 0
$silent 0"
expect 'ups_battery_charge_ratio' "$online 1
$onbatt 0.54"
expect 'ups_status{flag="ONBATT"}' "$online 0
$onbatt 1"
expect 'ups_battery_runtime_seconds / 60' "$online 41.5
$onbatt 12.5"
expect 'ups_hosts_list_readable' "- 1"
# The silent UPS costs the deadline, and the scrape still succeeds.
expect 'up{job="ohmsentry"}' "- 1"

# alerts: "alertname ups state" lines of the active alerts, sorted.
alerts() {
    curl -sf "http://$prom/api/v1/alerts" |
        jq -r '.data.alerts[] | "\(.labels.alertname) \(.labels.ups) \(.state)"' | sort
}
on_battery_alerted() { alerts | grep -Eqx "UPSOnBattery $onbatt (pending|firing)"; }
until_true on_battery_alerted || fail "no UPSOnBattery alert for $onbatt; active: $(alerts)"
unreachable_alerted() {
    alerts | grep -Eqx "UPSUnreachable $nobody_there (pending|firing)" &&
        alerts | grep -Eqx "UPSUnreachable $silent (pending|firing)"
}
until_true unreachable_alerted || fail "no UPSUnreachable alerts for $nobody_there and $silent; active: $(alerts)"
# The samples' reports are dated weeks ago, so UPSReportStale is pending for
# every UPS that answers; nothing else may be about the UPS on line power.
! alerts | grep -v '^UPSReportStale ' | grep -q " $online " || fail "an alert for the UPS on line: $(alerts)"
echo "ok"
