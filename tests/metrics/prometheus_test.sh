#!/usr/bin/env bash
# A real Prometheus scrapes metrics.cgi through lighttpd from simulated
# UPSes, one on line, one on battery, one that never answers and one address
# where nothing listens, and evaluates the shipped alert rules.  Its HTTP
# API must then give each UPS's values as the simulator reports them, and
# the alerts for the UPS on battery and the unreachable ones as pending or
# firing.  The batteries come from a database the recorder's cycle wrote
# (battery-fleet, its last cycle an hour old, so the readings stay live),
# the dashboard's Batteries row must give each UPS's figures, and the weak
# battery's alerts must be pending.
# Prometheus runs unprivileged, everything on loopback in a scratch
# directory, and all of it is stopped on every way out.
#   prometheus_test.sh SOURCE_DIR METRICS_CGI SIMULATOR BATTERY_FLEET
set -euo pipefail
root=$1 metrics_cgi=$2 simulator=$3 battery_fleet=$4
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
# The roles of battery_fleet.h: a steady battery, a weak one, one whose
# latest discharge alone overstated its runtime, one whose estimate never
# fell; the rest are hosts the list does not name.
"$battery_fleet" "$WORK/history.db" "$online" "$onbatt" "$nobody_there" "$silent" unlisted-1 unlisted-2 unlisted-3 ||
    fail "cannot record the battery fleet"

# The shipped snippet, with a deadline short enough for a 1 s scrape that
# includes the silent UPS, and the battery fleet's database.
snippet "$root/deploy/lighttpd/gauges.conf" |
    sed "s#\"OHMSENTRY_TIMEOUT\" => \"[0-9.]*\"#\"OHMSENTRY_TIMEOUT\" => \"0.5\", \"OHMSENTRY_DATABASE\" => \"$WORK/history.db\"#" \
        >"$WORK/gauges.conf"
grep -q '^ *[^#]*"OHMSENTRY_TIMEOUT" => "0.5", "OHMSENTRY_DATABASE"' "$WORK/gauges.conf" ||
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
expect 'ups_battery_qualifying_discharges' "$online 3
$onbatt 4
$nobody_there 2
$silent 2"

# The dashboard's Batteries row, by value: each query for the four UPSes,
# "-" for no series, "+" for a date (the fleet's are relative to now).
# Every query of the row has its line.
dashboard=$root/deploy/grafana/ohmsentry.json
row='.panels | (map(select(.type == "row" and .title == "Batteries"))[0].gridPos.y) as $row | .[] | select(.gridPos.y > $row)'
battery_values="\
Battery health|A|1|0.5|1|1
Runtime accuracy|A|1|0.5|0.5|-
Runtime accuracy|B|1|0.5|1|-
Qualifying discharges|A|3|4|2|2
Replace by|A|+|+|-|+
Health reaches 80 %|A|-|+|-|-"
targets=$(jq -r "$row"' | .title as $title | .targets[] | "\($title)|\(.refId)"' "$dashboard")
[ -n "$targets" ] || fail "the dashboard has no Batteries row"
[ "$(sort <<<"$targets")" = "$(cut -d'|' -f1,2 <<<"$battery_values" | sort)" ] ||
    fail "the Batteries row's queries and the table of their values differ: $targets"
# row_value TITLE REFID UPS: the query's one value, "-" for none.
row_value() {
    local promql
    promql=$(jq -r --arg title "$1" --arg ref "$2" "$row"' | select(.title == $title) | .targets[] |
        select(.refId == $ref) | .expr' "$dashboard")
    promql=${promql//\$instance/$web}
    curl -sf "http://$prom/api/v1/query" --data-urlencode "query=${promql//\$ups/$3}" |
        jq -r '.data.result | if length == 0 then "-" elif length == 1 then .[0].value[1] else "several" end'
}
while IFS='|' read -r title ref values; do
    IFS='|' read -r -a wanted <<<"$values"
    hosts=("$online" "$onbatt" "$nobody_there" "$silent")
    for i in 0 1 2 3; do
        got=$(row_value "$title" "$ref" "${hosts[$i]}")
        case ${wanted[$i]} in
            +) [[ $got =~ ^[0-9]+$ ]] ;;
            -) [ "$got" = - ] ;;
            *) awk -v v="$got" -v e="${wanted[$i]}" 'BEGIN { d = v - e; exit !(v != "-" && d < 0.02 && -d < 0.02) }' ;;
        esac || fail "dashboard \"$title\" $ref for ${hosts[$i]}: $got, expected ${wanted[$i]}"
    done
done <<<"$battery_values"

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
# The weak battery's alerts wait their hour; the battery whose latest
# discharge alone overstated its runtime has none, nor have the others.
battery_alerted() {
    alerts | grep -Eqx "UPSBatteryWeak $onbatt pending" && alerts | grep -Eqx "UPSRuntimeOverstated $onbatt pending"
}
until_true battery_alerted || fail "no battery alerts for $onbatt; active: $(alerts)"
! alerts | grep -Eq "^UPS(BatteryWeak|RuntimeOverstated|BatteryOld) ($online|$nobody_there|$silent) " ||
    fail "a battery alert for a good battery: $(alerts)"
# The samples' reports are dated weeks ago, so UPSReportStale is pending for
# every UPS that answers; nothing else may be about the UPS on line power.
! alerts | grep -v '^UPSReportStale ' | grep -q " $online " || fail "an alert for the UPS on line: $(alerts)"
echo "ok"
