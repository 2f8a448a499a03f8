#!/usr/bin/env bash
# Runs status.cgi as a web server would (QUERY_STRING, SCRIPT_NAME and the
# configuration directory in the environment) against simulated status
# services, and checks the pages, the refusals and the escaping.
#   status_page_test.sh SOURCE_DIR STATUS_CGI SIMULATOR
set -euo pipefail
root=$1 cgi=$2 simulator=$3
source "$(dirname "$0")/lib.sh"

# Nothing listens on silent's address.
take_addresses ups 4
sample=${ups[0]} silent=${ups[1]} refusing=${ups[2]} hostile=${ups[3]}

# A report whose texts would break the page unless escaped, with a value
# longer than a gauge field, readings and limits missing or "N/A".
cat >"$WORK/hostile.txt" <<'EOF'
MODEL    : <b>"Evil" & 'Co'</b>
STATFLAG : <script>
LASTXFER : a	tab
LINEV    : 1234567890123456789 Volts
LOTRANS  : 1&x=<y
HITRANS  : 253.0 Volts
LOADPCT  : 23.0 Percent
BCHARGE  : 99.0 Percent
MBATTCHG : N/A
OUTPUTV  : N/A
BATTV    : 27.3 Volts
NOMBATTV : 24.0 Volts
TIMELEFT : 41.5 Minutes
MINTIMEL : 5 Minutes
EOF
# The sample report dated now: a UPS on line whose report is fresh.
dated=$(date '+%Y-%m-%d %H:%M:%S %z')
sed "s/^DATE     : .*/DATE     : $dated/" "$root/deploy/sample/status.txt" >"$WORK/status.txt"
start_simulator "$simulator" "$sample" \
    --status "$WORK/status.txt" --events "$root/deploy/sample/events.txt"
start_simulator "$simulator" "$refusing" --error "ERR ACCESS-DENIED"
start_simulator "$simulator" "$hostile" --status "$WORK/hostile.txt" \
    --events "$root/deploy/sample/events.txt"

mkdir -p "$WORK/etc"
cat >"$WORK/etc/hosts.conf" <<EOF
# comment
MONITOR $sample "Sample UPS"
MONITOR $silent "odd <name>"
MONITORX $refusing
MONITOR $hostile
 MONITOR 192.0.2.1 "a leading blank: not a MONITOR line"
MONITOR a<b>&"c "odd <name>"
EOF

# page QUERY [VAR=VALUE...]: runs the program with an environment as a
# server sets it; the status code lands in $CODE, the body in $WORK/page.
page() {
    local query=$1
    shift
    env -i QUERY_STRING="$query" SCRIPT_NAME=/cgi-bin/status.cgi \
        OHMSENTRY_CONFDIR="$WORK/etc" OHMSENTRY_TIMEOUT=2 "$@" "$cgi" >"$WORK/out"
    CODE=$(sed -n '1s/^Status: \([0-9]*\).*/\1/p' "$WORK/out")
    CODE=${CODE:-200}
    awk 'body { print; next } /^$/ { body = 1 }' "$WORK/out" >"$WORK/page"
    sed '/^$/q' "$WORK/out" >"$WORK/headers"
}
has() { grep -qF -- "$1" "$WORK/page" || fail "query '$QUERY': page lacks: $1"; }
lacks() { ! grep -qF -- "$1" "$WORK/page" || fail "query '$QUERY': page has: $1"; }
expect_code() { [ "$CODE" = "$1" ] || fail "query '$QUERY': status $CODE, expected $1"; }

# The page of the sample UPS: the whole report, the badge, the six gauges
# with the report's readings and limits, the event log.
for QUERY in "host=$sample" "host=${sample//./%2E}" "x=1&host=nope&host=$sample"; do
    page "$QUERY"
    expect_code 200
    grep -qx 'Content-type: text/html; charset=utf-8' "$WORK/headers" || fail "no HTML content type"
    grep -qx 'X-Content-Type-Options: nosniff' "$WORK/headers" || fail "no nosniff header"
    grep -q '^Content-Security-Policy: ' "$WORK/headers" || fail "no content security policy"
    has "<td>MODEL<span class=\"plain\"> — model name</span></td><td>SentryPower 1500</td>"
    has "<td>STATFLAG<span class=\"plain\"> — status bits</span></td><td>0x05000008</td>"
    has "<td>LASTXFER<span class=\"plain\"> — reason of the last transfer</span></td><td>Automatic or explicit self test</td>"
    has '<span class="badge b-ok">On line</span>'
    has "Report of $dated"
    has "<li>2026-11-02 22:10:52 +0100  Line voltage back in range: transfer to line</li>"
    for src in 'display=upsload&amp;value=23.0"' \
               'display=battcap&amp;value=100.0&amp;value2=10"' \
               'display=battvolt&amp;value=27.3&amp;value2=24.0"' \
               'display=utility&amp;value=229.6&amp;value2=196.0&amp;value3=253.0"' \
               'display=outputv&amp;value=230.4"' \
               'display=runtime&amp;value=41.5&amp;value2=5"'; do
        has "<img src=\"/cgi-bin/gauge.cgi?$src"
    done
done

# Without SCRIPT_NAME the links are relative to the program's own directory.
QUERY="host=$sample"
page "$QUERY" SCRIPT_NAME=
has '<img src="gauge.cgi?display=upsload&amp;value=23.0"'

# Everything from the report is escaped; a gauge takes readings only, as
# the report wrote them; what the report lacks, or gives as no UPS could
# (1234567890123456789 V), is said so.
QUERY="host=$hostile"
page "$QUERY"
expect_code 200
has '<td>MODEL<span class="plain"> — model name</span></td><td>&lt;b&gt;&quot;Evil&quot; &amp; &#39;Co&#39;&lt;/b&gt;</td>'
has '<td>STATFLAG<span class="plain"> — status bits</span></td><td>&lt;script&gt;</td>'
lacks '<script>'
has '<p>Line voltage: not reported</p>'
has 'display=battcap&amp;value=99.0"'
has '<p>Output voltage: not reported</p>'
[ "$(grep -c '<img ' "$WORK/page")" = 4 ] || fail "hostile report: not four gauges"

# The overview: MONITOR lines as the strict reader takes them, escaped and
# URL-encoded, each with its badge; a host that is no host name is left out.
QUERY=""
page "$QUERY"
expect_code 200
has "<a href=\"/cgi-bin/status.cgi?host=$sample\">$sample</a></td><td data-label=\"Description\">Sample UPS</td>"
has "<a href=\"/cgi-bin/status.cgi?host=$silent\">$silent</a>"
has "<a href=\"/cgi-bin/status.cgi?host=$silent\">$silent</a></td><td data-label=\"Description\">odd &lt;name&gt;</td>"
lacks 'a&lt;b&gt;'
lacks "host=$refusing"
lacks '192.0.2.1'
[ "$(grep -c '<span class="badge b-ok">On line</span>' "$WORK/page")" = 1 ] || fail "overview: badges"
[ "$(grep -c '>Unreachable</span>' "$WORK/page")" = 1 ] || fail "overview: unreachable hosts"

# JSON for scripts, checked by parsing it.
QUERY="format=json"
page "$QUERY"
expect_code 200
node -e '
const d = JSON.parse(require("fs").readFileSync(0, "utf8"));
const [s] = d.ups;
if (d.ups.length !== 3 || s.host !== process.argv[1] || !s.reachable || s.error !== null ||
    s.status.join() !== "ONLINE" || s.readings.load_percent !== 23 || s.report.MODEL !== "SentryPower 1500" ||
    d.ups[1].reachable || typeof d.ups[1].error !== "string") process.exit(1);
' "$sample" <"$WORK/page" || fail "overview JSON: $(head -c 300 "$WORK/page")"

# Refusals come before any connection: the sample service is up, but a
# spelling the list does not hold is refused, and the page does not repeat it.
for QUERY in "host=192.0.2.1" "host=localhost" "host=$sample%20" "host=a%3Cb%3E%26%22c" "host=A%3Cb%3E%26%22c"; do
    page "$QUERY"
    expect_code 403
    lacks "${QUERY#host=}"
    has "not on the host list"
done
for QUERY in "host=%00" "host=$(printf 'h%.0s' $(seq 300))"; do
    page "$QUERY"
    expect_code 400
done

# The service cannot be reached, or answers with an error reply.
QUERY="host=$silent"
page "$QUERY"
expect_code 503
has "cannot be reached"
has '<a href="/cgi-bin/status.cgi">'
QUERY="host=$sample&format=json"
page "$QUERY"
grep -qx 'Content-type: application/json' "$WORK/headers" || fail "no JSON content type"

# Without a readable host list only 127.0.0.1 is served, and the page says so.
QUERY="host=$sample"
page "$QUERY" OHMSENTRY_CONFDIR="$WORK/missing"
expect_code 403
has 'only 127.0.0.1'
QUERY=""
page "$QUERY" OHMSENTRY_CONFDIR="$WORK/missing"
has '<a href="/cgi-bin/status.cgi?host=127.0.0.1">127.0.0.1</a>'
has "The host list cannot be read ("
has "so only 127.0.0.1 is served."
QUERY="host=127.0.0.1"
page "$QUERY" OHMSENTRY_CONFDIR="$WORK/missing"
[ "$CODE" != 403 ] || fail "127.0.0.1 refused without a host list"
echo "ok"
