#!/usr/bin/env bash
# A site's power event, from the UPSes to the pager, through the real
# servers: the simulator, metrics.cgi under lighttpd, Prometheus with the
# shipped rules, Alertmanager with the shipped alertmanager.yml and its
# templates (its webhook URL and its chat web hook pointed at a recording
# receiver) and that receiver.  All of it runs unprivileged on loopback in
# a scratch directory and is stopped on every way out.
#
# The rules' "for" durations and the Alertmanager timings are the shipped
# ones divided by SCALE (scaled_timings.sh), and scraping and rule
# evaluation run every second, so the event plays out in seconds; what
# happens and in what order is what the shipped timings give.
#
# - A silent UPS is on the list at first: with the shipped 5 s
#   OHMSENTRY_TIMEOUT and a 1 s scrape timeout, the scrape succeeds only
#   when metrics.cgi honours the timeout Prometheus sends.  The dashboard
#   shows it "Unreachable".  It is then taken off the list.
# - The site's mains fail: UPSes A, B and C go on battery at once, and the
#   pager gets one notification listing all three, the chat one title and
#   text naming them.  D, on line power beside them, never pages.
# - A's battery runs low: one more notification (UPSBatteryLow); its
#   UPSOnBattery and UPSRuntimeLow stay held back.
# - C dies on battery: one critical notification with its last charge and
#   runtime.
# - Every panel of the Grafana dashboard gives the expected number for the
#   low-battery, the on-battery, the dead and the healthy UPS; the example
#   queries and the federation of docs/prometheus.md work.
# - The web server stops for 3 (scaled) minutes and comes back: UPSMetricsDown
#   fires and resolves, and no alert of a UPS resolves.
# - C answers again on line power: only then does its critical alert
#   resolve.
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

SCALE=20
take_addresses ups 5
ups_a=${ups[0]} ups_b=${ups[1]} ups_c=${ups[2]} ups_d=${ups[3]} silent=${ups[4]}
take_server web 8080
take_server prom 9090
take_server alertmanager 9093
take_server receiver 9095

# Polls for at most this long before the test fails.
WAIT_S=30

# serve SAMPLE FILE [TRANSFERS SECONDS_ON_BATTERY]: the sample report as the
# simulator serves it from FILE, written now and with the counters the
# dashboard reads; replaced whole, as the simulator reads the file afresh
# for every request.
serve() {
    {
        sed "s/^DATE .*/DATE     : $(date '+%Y-%m-%d %H:%M:%S %z')/" "$root/deploy/sample/$1"
        printf 'NUMXFERS : %s\nTONBATT  : %s Seconds\nCUMONBATT: %s Seconds\n' "${3:-2}" "${4:-0}" "${5:-75}"
    } >"$2.new"
    mv "$2.new" "$2"
}
# on_battery SAMPLE FILE: SAMPLE, one transfer and an hour on battery later.
on_battery() { serve "$1" "$2" 3 30 3675; }

mkdir -p "$WORK/etc" "$WORK/prometheus/data" "$WORK/alertmanager/data"
for name in a b c d; do serve status.txt "$WORK/ups-$name.txt"; done
spawn "$simulator" --samples "$root/deploy/sample" -a "$ups_a,$WORK/ups-a.txt" -a "$ups_b,$WORK/ups-b.txt" \
    -a "$ups_c,$WORK/ups-c.txt" -a "$ups_d,$WORK/ups-d.txt" -a "$silent,silent" 2>>"$WORK/simulator.log"
wait_for_port "$silent" 7000 || fail "simulator did not start"

hosts_conf() {
    printf 'MONITOR %s "Server room"\nMONITOR %s "Branch office"\nMONITOR %s "Rack 2"\nMONITOR %s "Lab"\n' \
        "$ups_a" "$ups_b" "$ups_c" "$ups_d"
}
{ hosts_conf; printf 'MONITOR %s "Hung"\n' "$silent"; } >"$WORK/etc/hosts.conf"
# The shipped snippet as it is, OHMSENTRY_TIMEOUT 5 included.
snippet "$root/deploy/lighttpd/gauges.conf" >"$WORK/gauges.conf"
serve_metrics "$metrics_cgi" "$web" "$WORK/gauges.conf"
lighttpd_pid=${PIDS[-1]}

spawn node "$here/webhook_receiver.js" "${receiver%:*}" "${receiver#*:}" "$WORK/posts.jsonl" \
    2>>"$WORK/receiver.log"
wait_for_port "${receiver%:*}" "${receiver#*:}" || fail "the webhook receiver did not start"

# The shipped Alertmanager configuration and templates at the test's pace,
# the webhook sent to the receiver and the chat web hook beside it taken in
# and sent there too.
cp "$root/deploy/prometheus/ohmsentry.tmpl" "$WORK/alertmanager/"
bash "$here/scaled_timings.sh" "$SCALE" "$root/deploy/prometheus/alertmanager.yml" |
    sed -e "s#url: http://pager-gateway.example.org:9095/alerts#url: http://$receiver/alerts#" \
        -e 's/^    #\(slack_configs:\|  \)/    \1/' \
        -e "s#api_url: https://chat.example.org/hooks/ups-alerts#api_url: http://$receiver/chat#" \
        >"$WORK/alertmanager/alertmanager.yml"
grep -q "url: http://$receiver/alerts" "$WORK/alertmanager/alertmanager.yml" ||
    fail "alertmanager.yml has no webhook URL to point at the receiver"
grep -q "api_url: http://$receiver/chat" "$WORK/alertmanager/alertmanager.yml" ||
    fail "alertmanager.yml has no chat web hook to point at the receiver"

# The shipped rules at the test's pace; the job as prometheus.yml names it,
# with the site's label on its target, and beside it a job with one target
# per UPS, relabelled as docs/prometheus.md shows, for UPS D.  The runbooks
# are the site's own.
bash "$here/scaled_timings.sh" "$SCALE" "$root/deploy/prometheus/ohmsentry-rules.yml" \
    >"$WORK/prometheus/ohmsentry-rules.yml"
cat >"$WORK/prometheus/prometheus.yml" <<CONF
global:
  scrape_interval: 1s
  scrape_timeout: 1s
  evaluation_interval: 1s
  external_labels:
    site: e2e
    ups_runbooks: https://docs.example.org/ups.html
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
        labels:
          site: dc1
  - job_name: ohmsentry-per-ups
    metrics_path: /cgi-bin/metrics.cgi
    static_configs:
      - targets: ["$ups_d"]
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

# The dashboard's queries, for the web server of the test and one UPS.
dashboard=$root/deploy/grafana/ohmsentry.json
# Its panels above the Batteries row: the row reads what the recorder worked
# out of the batteries, from a database this test has none of
# (prometheus_test.sh checks it).
live_panels='.panels | ((map(select(.type == "row" and .title == "Batteries"))[0].gridPos.y) // infinite) as $row |
    .[] | select(.gridPos.y < $row)'
# panel_query TITLE REFID UPS: that target's query with the variables set.
panel_query() {
    local promql
    promql=$(jq -r --arg title "$1" --arg ref "$2" \
        '.panels[] | select(.title == $title) | .targets[] | select(.refId == $ref) | .expr' "$dashboard")
    [ -n "$promql" ] || fail "the dashboard has no panel \"$1\" with a query $2"
    promql=${promql//\$instance/$web}
    printf '%s' "${promql//\$ups/$3}"
}
# panel_value TITLE REFID UPS: its one value, "-" for none.
panel_value() {
    query "$(panel_query "$@")" | jq -r 'if length == 0 then "-" elif length == 1 then .[0].value[1] else "several" end'
}
# status_text VALUE: what the fleet table shows for that status value.
status_text() {
    jq -r --arg v "$1" '.panels[0].fieldConfig.overrides[] | select(.matcher.options == "Status") |
        .properties[] | select(.id == "mappings") | .value[0].options[$v].text' "$dashboard"
}

# The silent UPS costs the scrape its timeout less half a second, not the
# 5 s the server sets, and the scrape succeeds; the dashboard shows it
# unreachable.  Then it leaves the list.
expect 'up{job="ohmsentry"}' 'length == 1 and .[0].value[1] == "1"'
expect "ups_up{job=\"ohmsentry\",ups=\"$silent\"}" 'length == 1 and .[0].value[1] == "0"'
expect "ups_scrape_duration_seconds{job=\"ohmsentry\",ups=\"$silent\"}" \
    'length == 1 and (.[0].value[1] | tonumber) < 0.9'
silent_status=$(panel_value Fleet status "$silent")
[ "$(status_text "$silent_status")" = Unreachable ] ||
    fail "the dashboard shows a UPS that does not answer as $silent_status, $(status_text "$silent_status")"
hosts_conf >"$WORK/etc/hosts.conf"
expect "ups_up{ups=\"$silent\"}" 'length == 0'

# The description from hosts.conf, the report's date, and the UPS of its
# own target under the relabelling.
expect "ups_info{job=\"ohmsentry\",ups=\"$ups_a\"}" \
    'length == 1 and .[0].metric.description == "Server room" and .[0].metric.model == "SentryPower 1500"'
expect "time() - ups_report_timestamp_seconds{ups=\"$ups_a\"}" \
    'length == 1 and ((.[0].value[1] | tonumber) | fabs) < 60'
expect 'ups_up{job="ohmsentry-per-ups"}' \
    "length == 1 and .[0].metric.ups == \"$ups_d\" and .[0].metric.instance == \"$ups_d\" and .[0].value[1] == \"1\""

# pages: the pager's notifications so far, one a line: the alert, its
# status, and "ups:status" of each of its alerts in order of the hosts.
pages() {
    [ -s "$WORK/posts.jsonl" ] || return 0
    jq -r 'select(.path == "/alerts") | .body |
        "\(.groupLabels.alertname) \(.status) " +
        ([.alerts[] | "\(.labels.ups // "-"):\(.status)"] | sort | join(" "))' "$WORK/posts.jsonl"
}
# page_count: how many there are.
page_count() { pages | wc -l; }
# paged_at N: the arrival time of the Nth.
paged_at() { jq -r 'select(.path == "/alerts") | .at' "$WORK/posts.jsonl" | sed -n "$1p"; }
# seconds_between START END
seconds_between() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", b - a }'; }
# at_least N: N pages have arrived.
at_least() { [ "$(page_count)" -ge "$1" ]; }
# firing_list HOST...: the hosts sorted, each with ":firing", as pages lists them.
firing_list() { printf '%s:firing\n' "$@" | sort | paste -sd ' '; }

[ -z "$(pages)" ] || fail "notifications before any UPS left line power: $(pages)"

# The site's mains fail: three UPSes, one notification.
switched=$(date +%s.%N)
on_battery onbatt.txt "$WORK/ups-a.txt"
on_battery onbatt.txt "$WORK/ups-b.txt"
on_battery onbatt.txt "$WORK/ups-c.txt"
until_true at_least 1 || fail "no notification of the mains failure"
on_battery_s=$(seconds_between "$switched" "$(paged_at 1)")
# scaled SECONDS: the shipped SECONDS at the test's pace.
scaled() { awk -v s="$1" -v scale="$SCALE" 'BEGIN { print s / scale }'; }
# The pages of a group per UPS would have come at once; a second page of
# this group would wait its group_interval.
sleep "$(scaled 60)"
[ "$(pages)" = "UPSOnBattery firing $(firing_list "$ups_a" "$ups_b" "$ups_c")" ] ||
    fail "one mains failure at one site gave: $(pages)"
jq -se --arg ups "$ups_a" '[.[] | select(.path == "/alerts") | .body.alerts[] | select(.labels.ups == $ups) |
        .labels.description == "Server room" and .labels.site == "dc1" and
        .annotations.summary == "Server room (\($ups), SentryPower 1500) is on battery: 84 % charge, 31 min left" and
        .annotations.runbook_url == "https://docs.example.org/ups.html#upsonbattery"] | length == 1 and all' \
    "$WORK/posts.jsonl" >/dev/null ||
    fail "the notification lacks the UPS, its description, its runtime or its runbook: $(cat "$WORK/posts.jsonl")"
# The chat's title names the three, its text each with its charge,
# runtime and since when.
chat=$(jq -c 'select(.path == "/chat") | .body.attachments[0]' "$WORK/posts.jsonl" | head -n 1)
title=$(jq -r .title <<<"$chat")
[ "${title%%: *}" = "[FIRING:3] UPSOnBattery at dc1" ] ||  fail "the chat's title: $chat"
[ "$(tr ',' '\n' <<<"${title#*: }" | sed 's/^ //' | sort)" = "$(printf '%s\n' "Branch office ($ups_b)" "Rack 2 ($ups_c)" \
                                                           "Server room ($ups_a)")" ] || fail "the chat's title: $chat"
grep -Eq "Rack 2 \\($ups_c, SentryPower 1500\\) is on battery: 84 % charge, 31 min left; since [0-9-]+ [0-9:]+ UTC" \
    <<<"$(jq -r .text <<<"$chat")" || fail "the chat's text: $chat"

# A's battery runs low: one page more, and what it says about being on
# battery and running out of time is held back.
switched=$(date +%s.%N)
on_battery lowbatt.txt "$WORK/ups-a.txt"
until_true at_least 2 || fail "no notification of the low battery; received: $(pages)"
battery_low_s=$(seconds_between "$switched" "$(paged_at 2)")
[ "$(pages | sed -n 2p)" = "UPSBatteryLow firing $(firing_list "$ups_a")" ] || fail "low battery gave: $(pages)"
# am_state ALERTNAME UPS: the state of that alert in Alertmanager.
am_state() {
    curl -sf "http://$alertmanager/api/v2/alerts" --get \
        --data-urlencode "filter=alertname=\"$1\"" --data-urlencode "filter=ups=\"$2\"" |
        jq -r '.[0].status.state // "absent"'
}
suppressed() { [ "$(am_state UPSRuntimeLow "$ups_a")" = suppressed ] && [ "$(am_state UPSOnBattery "$ups_a")" = suppressed ]; }
until_true suppressed ||
    fail "UPSRuntimeLow is $(am_state UPSRuntimeLow "$ups_a"), UPSOnBattery $(am_state UPSOnBattery "$ups_a"); expected both suppressed"

# C dies on battery: its daemon answers no more reports.
rm "$WORK/ups-c.txt"
until_true at_least 3 || fail "no notification of the UPS lost on battery; received: $(pages)"
[ "$(pages | sed -n 3p)" = "UPSLostWhileOnBattery firing $(firing_list "$ups_c")" ] || fail "the dead UPS gave: $(pages)"
jq -se --arg ups "$ups_c" '[.[] | select(.path == "/alerts" and .body.groupLabels.alertname == "UPSLostWhileOnBattery") |
        .body.alerts[0].annotations.summary |
        test("^Rack 2 \\(\($ups), SentryPower 1500\\) stopped answering while on battery; last seen [0-9-]+ [0-9:]+ UTC with 84 % charge, 31 min left$")] |
        length == 1 and all' "$WORK/posts.jsonl" >/dev/null || fail "the dead UPS's page lacks its last readings: $(cat "$WORK/posts.jsonl")"
unreachable_held() { [ "$(am_state UPSUnreachable "$ups_c")" = suppressed ]; }
until_true unreachable_held || fail "UPSUnreachable of the dead UPS is $(am_state UPSUnreachable "$ups_c")"

# The dashboard, by value: each query for the low-battery A, the
# on-battery B, the dead C and the healthy D; "~" is within 10 % (increase()
# extrapolates, by some percent over series a minute old), "-" no series.  Every query of the dashboard has its
# line.
dashboard_values="\
Fleet|status|10|6|9|1
Fleet|charge|0.09|0.84|-|1
Fleet|runtime|204|1872|-|2490
Fleet|load|0.26|0.25|-|0.23
Fleet|on_battery|30|30|-|0
On battery|A|1|1|0|0
Unreachable|A|0|0|1|0
Needing a battery|A|0|0|0|0
Battery charge against the shutdown minimum|A|0.09|0.84|-|1
Battery charge against the shutdown minimum|B|0.1|0.1|-|0.1
Runtime against the shutdown minimum|A|204|1872|-|2490
Runtime against the shutdown minimum|B|300|300|-|300
Load|A|0.26|0.25|-|0.23
Line voltage and transfer band|A|0|0|-|229.6
Line voltage and transfer band|B|196|196|-|196
Line voltage and transfer band|C|253|253|-|253
Output voltage|A|229|230|-|230.4
Line frequency|A|0|0|-|50
Temperature|A|29.2|29.2|-|29.2
Transfers to battery per day|A|1|1|1|0
Hours on battery per month|A|~1|~1|~1|0
Answering (ups_up)|A|1|1|0|1"
# near VALUE EXPECTED: VALUE is EXPECTED, or within 10 % of ~EXPECTED.
near() {
    awk -v v="$1" -v e="$2" 'BEGIN {
        if (v == "-" || e == "-") exit !(v == e)
        if (substr(e, 1, 1) == "~") { e = substr(e, 2); d = v - e; exit !(d <= 0.1 * e && -d <= 0.1 * e) }
        exit !(v + 0 == e + 0)
    }'
}
targets=$(jq -r "$live_panels"' | .title as $title | .targets[] | select(.refId != "info") | "\($title)|\(.refId)"' \
    "$dashboard")
[ "$(sort <<<"$targets")" = "$(cut -d'|' -f1,2 <<<"$dashboard_values" | sort)" ] ||
    fail "the dashboard's queries and the table of their values differ: $targets"
# Every UPS answers, or is dead, as the table says, before the table is read.
expect "ups_up{job=\"ohmsentry\",ups=\"$ups_c\"}" 'length == 1 and .[0].value[1] == "0"'
expect "round(increase(ups_transfers_total{job=\"ohmsentry\",ups=\"$ups_b\"}[1d]))" \
    'length == 1 and .[0].value[1] == "1"'
while IFS='|' read -r title ref value_a value_b value_c value_d; do
    for pair in "$ups_a $value_a" "$ups_b $value_b" "$ups_c $value_c" "$ups_d $value_d"; do
        got=$(panel_value "$title" "$ref" "${pair%% *}")
        near "$got" "${pair#* }" ||
            fail "dashboard \"$title\" $ref for ${pair%% *}: $got, expected ${pair#* } ($(panel_query "$title" "$ref" "${pair%% *}"))"
    done
done <<<"$dashboard_values"
[ "$(status_text 9)" = "Unreachable on battery" ] && [ "$(status_text 10)" = "Low battery" ] ||
    fail "the fleet table's states read $(status_text 9), $(status_text 10)"
# The dead UPS keeps its description in the table.
[ "$(query "$(panel_query Fleet info "$ups_c")" | jq -r '.[0].metric.description')" = "Rack 2" ] ||
    fail "the dashboard has no description for the dead UPS"
# Every name a query or a variable reads exists: a metric in Prometheus, a
# recorded series among the rules' records; so "or vector(0)" hides no typo.
names=$(curl -sf "http://$prom/api/v1/label/__name__/values" | jq -r '.data[]')
for series in $(jq -r "($live_panels"' | .. | objects | select(has("expr")) | .expr), (.templating.list[].definition // empty)' \
                    "$dashboard" | grep -Eo 'ups:[a-z_]+:[a-z_0-9]+|ups_[a-z_]+' | sort -u); do
    case $series in
        ups:*) grep -q "^ *- record: $series$" "$root/deploy/prometheus/ohmsentry-rules.yml" ||
                   fail "the dashboard reads $series, which no rule records" ;;
        *) grep -qx "$series" <<<"$names" || fail "the dashboard names $series, which Prometheus does not have" ;;
    esac
done
jq -e '[.templating.list[].name] | index("instance") and index("ups")' "$dashboard" >/dev/null ||
    fail "the dashboard lacks the variables instance and ups"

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
[ "$(query "${near_transfer%% unless *}" | jq --arg ups "$ups_b" '[.[] | select(.metric.ups == $ups)] | length')" = 1 ] ||
    fail "the UPS on battery is not even near a transfer point: ${near_transfer%% unless *}"
[ "$(query "$near_transfer" | jq --arg ups "$ups_b" '[.[] | select(.metric.ups == $ups)] | length')" = 0 ] ||
    fail "the line-voltage example reports the UPS on battery: $near_transfer"

# Federation as docs/prometheus.md shows it: the UPS series and the targets'
# up with the site's label (the target's own, which the external label
# does not override), and not the site's alerts or recording rules.
match=$(sed -n "s/^ *\"match\[\]\": \['\(.*\)'\]$/\1/p" "$root/docs/prometheus.md")
[ -n "$match" ] || fail "no federation match in docs/prometheus.md"
curl -sf "http://$prom/federate" --get --data-urlencode "match[]=$match" >"$WORK/federated" ||
    fail "federation with $match failed"
grep -q '^ups_up{.*site="dc1"' "$WORK/federated" || fail "no ups_up with the site's label in the federation"
grep -q '^up{.*job="ohmsentry"' "$WORK/federated" || fail "no up of the targets in the federation"
[ "$(query 'ALERTS{job="ohmsentry"}' | jq length)" -gt 0 ] || fail "no ALERTS to keep out of the federation"
! grep -Eq '^(ALERTS|ups:)' "$WORK/federated" || fail "the federation pulls alerts or recording rules"

# The web server stops for 3 minutes, scaled, and comes back: the pager
# hears that it cannot be scraped, and that it can again, and nothing of
# any UPS resolves, then or after.
before=$(page_count)
kill -- "-$lighttpd_pid"
wait "$lighttpd_pid" 2>/dev/null || true
stopped=$(date +%s.%N)
until_true at_least "$((before + 1))" || fail "no notification of the web server that cannot be scraped"
metrics_down_s=$(seconds_between "$stopped" "$(paged_at "$((before + 1))")")
sleep "$(awk -v s="$stopped" -v now="$(date +%s.%N)" -v down="$(scaled 180)" 'BEGIN { w = down - (now - s); print (w > 0 ? w : 0) }')"
serve_lighttpd "$web" "$WORK/gauges.conf" "$WORK/www"
expect 'up{job="ohmsentry"}' 'length == 1 and .[0].value[1] == "1"'
until_true at_least "$((before + 2))" || fail "no notification of the web server back; received: $(pages)"
# Two group_intervals for anything that would follow.
sleep "$(scaled 120)"
[ "$(pages | sed -n "$((before + 1)),\$p")" = "UPSMetricsDown firing -:firing
UPSMetricsDown resolved -:resolved" ] || fail "the web server's 3 minutes gave: $(pages | sed -n "$((before + 1)),\$p")"
[ "$(am_state UPSLostWhileOnBattery "$ups_c")" = active ] ||
    fail "the dead UPS's alert is $(am_state UPSLostWhileOnBattery "$ups_c") after the web server's return"

# C answers again, on line power: now, and only now, its page resolves.
before=$(page_count)
serve status.txt "$WORK/ups-c.txt" 3 0 3675
resolved() { pages | sed -n "$((before + 1)),\$p" | grep -qx "UPSLostWhileOnBattery resolved $ups_c:resolved"; }
until_true resolved || fail "the dead UPS answered and its page did not resolve: $(pages)"
! pages | grep -q " $ups_d:" || fail "a notification for the UPS on line power: $(pages)"

echo "mains failure -> one UPSOnBattery page for three UPSes: $on_battery_s s (timings divided by $SCALE)"
echo "low battery -> UPSBatteryLow page: $battery_low_s s"
echo "web server stopped -> UPSMetricsDown page: $metrics_down_s s"
echo "ok"
