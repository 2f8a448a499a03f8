#!/usr/bin/env bash
# From a UPS going on battery to a notification, through the real servers:
# the simulator, metrics.cgi under lighttpd, Prometheus with the shipped
# rules, Alertmanager with the shipped alertmanager.yml (only its webhook
# URL pointed at a recording receiver) and that receiver.  All of it runs
# unprivileged on loopback in a scratch directory and is stopped on every
# way out.
#
# - A silent UPS is on the list at first: with the shipped 5 s
#   OHMSENTRY_TIMEOUT and a 1 s scrape timeout, the scrape succeeds only
#   when metrics.cgi honours the timeout Prometheus sends.  It is then
#   taken off the list.
# - UPS A goes on battery: exactly one notification, naming the UPS, its
#   description and its runtime.
# - A's battery runs low: one more notification (UPSBatteryLow), none for
#   UPSRuntimeLow, which the inhibition holds back, and no repeat of
#   UPSOnBattery.  UPS B beside it, on line power, never pages.
# - Every panel query of the Grafana dashboard returns data, and every
#   metric it names exists; the example queries and the federation of
#   docs/prometheus.md work.
#
# The alerts' "for" durations and the Alertmanager timings are the shipped
# ones; only scraping and rule evaluation run every second.  The times from
# each switch to its notification are printed (docs/prometheus.md keeps
# them).
#   alerting_test.sh SOURCE_DIR METRICS_CGI SIMULATOR
set -euo pipefail
root=$1 metrics_cgi=$2 simulator=$3
here=$(cd "$(dirname "$0")" && pwd)
source "$root/tests/metrics/lib.sh"
require lighttpd lighttpd
require prometheus prometheus
require prometheus-alertmanager prometheus-alertmanager
require node nodejs
require curl curl
require jq jq

take_addresses ups 3
ups_a=${ups[0]} ups_b=${ups[1]} silent=${ups[2]}
take_server web 8080
take_server prom 9090
take_server alertmanager 9093
take_server receiver 9095

# Polls for at most this long before the test fails: the slowest step,
# UPSRuntimeLow, waits out its 30 s "for" behind a scrape and an evaluation.
WAIT_S=60

# serve SAMPLE FILE: the sample report as the simulator serves it from FILE,
# written now and with the counters the dashboard reads; replaced whole, as
# the simulator reads the file afresh for every request.
serve() {
    {
        sed "s/^DATE .*/DATE     : $(date '+%Y-%m-%d %H:%M:%S %z')/" "$root/deploy/sample/$1"
        printf 'NUMXFERS : 2\nTONBATT  : 0 Seconds\nCUMONBATT: 75 Seconds\n'
    } >"$2.new"
    mv "$2.new" "$2"
}

mkdir -p "$WORK/etc" "$WORK/prometheus/data" "$WORK/alertmanager/data"
serve status.txt "$WORK/ups-a.txt"
serve status.txt "$WORK/ups-b.txt"
spawn "$simulator" --samples "$root/deploy/sample" -a "$ups_a,$WORK/ups-a.txt" -a "$ups_b,$WORK/ups-b.txt" \
    -a "$silent,silent" 2>>"$WORK/simulator.log"
wait_for_port "$silent" 7000 || fail "simulator did not start"

printf 'MONITOR %s "Server room"\nMONITOR %s "Branch office"\nMONITOR %s "Hung"\n' \
    "$ups_a" "$ups_b" "$silent" >"$WORK/etc/hosts.conf"
# The shipped snippet as it is, OHMSENTRY_TIMEOUT 5 included.
snippet "$root/deploy/lighttpd/gauges.conf" >"$WORK/gauges.conf"
serve_metrics "$metrics_cgi" "$web" "$WORK/gauges.conf"

spawn node "$here/webhook_receiver.js" "${receiver%:*}" "${receiver#*:}" "$WORK/posts.jsonl" \
    2>>"$WORK/receiver.log"
wait_for_port "${receiver%:*}" "${receiver#*:}" || fail "the webhook receiver did not start"

# The shipped Alertmanager configuration, its webhook sent to the receiver.
sed "s#url: http://pager-gateway.example.org:9095/alerts#url: http://$receiver/alerts#" \
    "$root/deploy/prometheus/alertmanager.yml" >"$WORK/alertmanager/alertmanager.yml"
grep -q "url: http://$receiver/alerts" "$WORK/alertmanager/alertmanager.yml" ||
    fail "alertmanager.yml has no webhook URL to point at the receiver"

# The shipped rules; the job as prometheus.yml names it, and beside it a job
# with one target per UPS, relabelled as docs/prometheus.md shows, for UPS B.
cp "$root/deploy/prometheus/ohmsentry-rules.yml" "$WORK/prometheus/"
cat >"$WORK/prometheus/prometheus.yml" <<CONF
global:
  scrape_interval: 1s
  scrape_timeout: 1s
  evaluation_interval: 1s
  external_labels:
    site: e2e
rule_files:
  - ohmsentry-rules.yml
alerting:
  alertmanagers:
    - static_configs:
        - targets: ["$alertmanager"]
scrape_configs:
  - job_name: ohmsentry
    metrics_path: /cgi-bin/metrics.cgi
    static_configs:
      - targets: ["$web"]
  - job_name: ohmsentry-per-ups
    metrics_path: /cgi-bin/metrics.cgi
    static_configs:
      - targets: ["$ups_b"]
    relabel_configs:
      - source_labels: [__address__]
        target_label: __param_ups
      - source_labels: [__param_ups]
        target_label: instance
      - target_label: __address__
        replacement: "$web"
CONF

unprivileged "$WORK/prometheus/data" "$WORK/alertmanager/data"
# No cluster: a lone Alertmanager, listening on its one address only.
spawn "${as_user[@]}" prometheus-alertmanager \
    --config.file="$WORK/alertmanager/alertmanager.yml" \
    --storage.path="$WORK/alertmanager/data" \
    --web.listen-address="$alertmanager" \
    --cluster.listen-address= 2>>"$WORK/alertmanager.log"
start_prometheus "$prom"

ready() { curl -sf "http://$prom/-/ready" >/dev/null && curl -sf "http://$alertmanager/-/ready" >/dev/null; }
until_true ready || fail "Prometheus or Alertmanager did not become ready"

# query PROMQL: the instant query's result as JSON.
query() { curl -sf "http://$prom/api/v1/query" --data-urlencode "query=$1" | jq -c '.data.result'; }
# expect PROMQL JQ_FILTER: waits until the filter holds for the result.
expect() {
    local promql=$1 filter=$2
    holds() { query "$promql" | jq -e "$filter" >/dev/null; }
    until_true holds || fail "query $promql gave $(query "$promql"), expected $filter"
}

# The silent UPS costs the scrape its timeout less half a second, not the
# 5 s the server sets, and the scrape succeeds; then it leaves the list.
expect 'up{job="ohmsentry"}' 'length == 1 and .[0].value[1] == "1"'
expect "ups_up{job=\"ohmsentry\",ups=\"$silent\"}" 'length == 1 and .[0].value[1] == "0"'
expect "ups_scrape_duration_seconds{job=\"ohmsentry\",ups=\"$silent\"}" \
    'length == 1 and (.[0].value[1] | tonumber) < 0.9'
printf 'MONITOR %s "Server room"\nMONITOR %s "Branch office"\n' "$ups_a" "$ups_b" >"$WORK/etc/hosts.conf"
expect "ups_up{ups=\"$silent\"}" 'length == 0'

# The description from hosts.conf, the report's date, and the UPS of its
# own target under the relabelling.
expect "ups_info{job=\"ohmsentry\",ups=\"$ups_a\"}" \
    'length == 1 and .[0].metric.description == "Server room" and .[0].metric.model == "SentryPower 1500"'
expect "time() - ups_report_timestamp_seconds{ups=\"$ups_a\"}" \
    'length == 1 and ((.[0].value[1] | tonumber) | fabs) < 60'
expect 'ups_up{job="ohmsentry-per-ups"}' \
    "length == 1 and .[0].metric.ups == \"$ups_b\" and .[0].metric.instance == \"$ups_b\" and .[0].value[1] == \"1\""

# posts: the notifications received so far, as "alertname ups status" lines.
posts() {
    [ -s "$WORK/posts.jsonl" ] || return 0
    jq -r '.body.alerts[] | "\(.labels.alertname) \(.labels.ups) \(.status)"' "$WORK/posts.jsonl"
}
# posted_at ALERTNAME: the arrival time of the first notification of it.
posted_at() {
    jq -r --arg name "$1" 'select(.body.alerts[].labels.alertname == $name) | .at' "$WORK/posts.jsonl" | head -n 1
}
# seconds_between START END
seconds_between() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", b - a }'; }
notified() { posts | grep -qx "$1 $ups_a firing"; }

[ -z "$(posts)" ] || fail "notifications before any UPS left line power: $(posts)"

switched=$(date +%s.%N)
serve onbatt.txt "$WORK/ups-a.txt"
until_true notified UPSOnBattery || fail "no UPSOnBattery notification for $ups_a; received: $(posts)"
on_battery_s=$(seconds_between "$switched" "$(posted_at UPSOnBattery)")
[ "$(posts)" = "UPSOnBattery $ups_a firing" ] || fail "more than the one notification: $(posts)"
jq -e --arg ups "$ups_a" '.body.alerts[0] |
        .labels.ups == $ups and .labels.description == "Server room" and
        .annotations.summary == "Server room (\($ups), SentryPower 1500) is on battery: 84 % charge, 31 min left" and
        (.annotations.runbook_url | endswith("#upsonbattery"))' "$WORK/posts.jsonl" >/dev/null ||
    fail "the notification lacks the UPS, its description or its runtime: $(cat "$WORK/posts.jsonl")"

# The dashboard, while a UPS is on battery: every panel's query gives data
# for all web servers and UPSes (the variables at "All"), and every metric
# a query or a variable names exists, so that "or vector(0)" hides no typo.
dashboard=$root/deploy/grafana/ohmsentry.json
jq -e '[.templating.list[].name] | index("instance") and index("ups")' "$dashboard" >/dev/null ||
    fail "the dashboard lacks the variables instance and ups"
names=$(curl -sf "http://$prom/api/v1/label/__name__/values" | jq -r '.data[]')
while IFS= read -r expr; do
    promql=${expr//\$instance/.*}
    promql=${promql//\$ups/.*}
    [ "$(query "$promql" | jq length)" -gt 0 ] || fail "dashboard query gives no data: $expr"
done < <(jq -r '.. | objects | select(has("expr")) | .expr | gsub("\n"; " ")' "$dashboard")
for metric in $(jq -r '(.. | objects | select(has("expr")) | .expr), (.templating.list[].definition // empty)' \
                    "$dashboard" | grep -o 'ups_[a-z_]*' | sort -u); do
    grep -qx "$metric" <<<"$names" || fail "the dashboard names $metric, which Prometheus does not have"
done

# The example queries of docs/prometheus.md, one a line: a line that begins
# with a blank continues the query before it.
doc_queries() {
    awk '/^```promql$/ { inside = 1; next }
         !inside { next }
         /^```$/ { exit }
         /^#/ || /^$/ { next }
         /^[ ]/ { query = query " " $0; next }
         { if (query != "") print query; query = $0 }
         END { if (query != "") print query }' "$root/docs/prometheus.md"
}
count=0
while IFS= read -r promql; do
    curl -sf "http://$prom/api/v1/query" --data-urlencode "query=$promql" | jq -e '.status == "success"' >/dev/null ||
        fail "the example query does not run: $promql"
    count=$((count + 1))
done < <(doc_queries)
[ "$count" -ge 10 ] || fail "only $count example queries found in docs/prometheus.md"
# The line power of a UPS on battery is gone, far below the low transfer
# point; the example must not report it as close to one.
near_transfer=$(doc_queries | grep ups_transfer_low_volts)
[ "$(query "${near_transfer%% unless *}" | jq --arg ups "$ups_a" '[.[] | select(.metric.ups == $ups)] | length')" = 1 ] ||
    fail "the UPS on battery is not even near a transfer point: ${near_transfer%% unless *}"
[ "$(query "$near_transfer" | jq --arg ups "$ups_a" '[.[] | select(.metric.ups == $ups)] | length')" = 0 ] ||
    fail "the line-voltage example reports the UPS on battery: $near_transfer"

# Federation as docs/prometheus.md shows it: the UPS series and the targets'
# up with the site's label, and not the site's alerts or recording rules.
match=$(sed -n "s/^ *\"match\[\]\": \['\(.*\)'\]$/\1/p" "$root/docs/prometheus.md")
[ -n "$match" ] || fail "no federation match in docs/prometheus.md"
curl -sf "http://$prom/federate" --get --data-urlencode "match[]=$match" >"$WORK/federated" ||
    fail "federation with $match failed"
grep -q "^ups_up{.*site=\"e2e\"" "$WORK/federated" || fail "no ups_up with the site's label in the federation"
grep -q '^up{.*job="ohmsentry"' "$WORK/federated" || fail "no up of the targets in the federation"
[ "$(query 'ALERTS{job="ohmsentry"}' | jq length)" -gt 0 ] || fail "no ALERTS to keep out of the federation"
! grep -Eq '^(ALERTS|ups:)' "$WORK/federated" || fail "the federation pulls alerts or recording rules"

switched=$(date +%s.%N)
serve lowbatt.txt "$WORK/ups-a.txt"
until_true notified UPSBatteryLow || fail "no UPSBatteryLow notification for $ups_a; received: $(posts)"
battery_low_s=$(seconds_between "$switched" "$(posted_at UPSBatteryLow)")

# UPSRuntimeLow fires after its 30 s and reaches Alertmanager, which holds
# it back, as it does UPSOnBattery; one group_wait later still nothing new.
# am_state ALERTNAME: the state of the UPS's alert in Alertmanager.
am_state() {
    curl -sf "http://$alertmanager/api/v2/alerts" --get \
        --data-urlencode "filter=alertname=\"$1\"" --data-urlencode "filter=ups=\"$ups_a\"" |
        jq -r '.[0].status.state // "absent"'
}
suppressed() { [ "$(am_state UPSRuntimeLow)" = suppressed ] && [ "$(am_state UPSOnBattery)" = suppressed ]; }
until_true suppressed ||
    fail "UPSRuntimeLow is $(am_state UPSRuntimeLow), UPSOnBattery $(am_state UPSOnBattery); expected both suppressed"
group_wait_s=$(sed -n 's/^ *group_wait: \([0-9]*\)s$/\1/p' "$WORK/alertmanager/alertmanager.yml")
[ -n "$group_wait_s" ] || fail "no group_wait in seconds in alertmanager.yml"
sleep "$((group_wait_s + 2))"
[ "$(posts)" = "UPSOnBattery $ups_a firing
UPSBatteryLow $ups_a firing" ] || fail "low battery gave more than one page: $(posts)"
! posts | grep -q " $ups_b " || fail "a notification for the UPS on line power: $(posts)"

echo "switch to on battery -> UPSOnBattery posted: $on_battery_s s"
echo "switch to low battery -> UPSBatteryLow posted: $battery_low_s s"
echo "ok"
