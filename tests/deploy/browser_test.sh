#!/usr/bin/env bash
# Starts the demo (simulator and lighttpd) with scripts/demo, loads its
# overview, the page of its UPS on line and an error page in headless
# Chromium at desktop and phone widths, light and dark, checks the six
# gauges and the transparency in the screenshots (kept in ARTIFACT_DIR as
# overview-*.png, ups-*.png and error-*.png), runs axe-core in each view (0
# violations), then stops the demo as Ctrl-C does and checks that nothing
# of it is left running.  Beside it, lighttpd with the shipped snippet
# serves a database of the battery fleet (batteries of every verdict,
# recorded through the recorder's own cycle by scripted-batteries): its
# batteries page and the UPS page of its weak battery are checked the same
# way (batteries-*.png, battery-ups-*.png).
#   browser_test.sh SOURCE_DIR BUILD_DIR ARTIFACT_DIR
set -euo pipefail
root=$1 build=$2 artifacts=$3
source "$(dirname "$0")/lib.sh"
port=8080
take_addresses web 1 "$port"
take_addresses batteries_web 1 8081
# The battery fleet's hosts: nobody listens there, and a fresh database
# means no page asks them.
take_addresses batteries 7
# The demo's nine UPSes are PREFIX.1 to PREFIX.9.
prefix=$(test_prefix 9) || fail "no addresses for the demo's UPSes"
address=${web[0]} ups=$prefix.1

# scripts/test installs the browser with the other build packages; a test
# never installs anything itself.
require chromium chromium
require node nodejs
require lighttpd lighttpd
source "$root/tests/html/page_checkers.sh"
install_page_checkers "$root" "$build"
require curl curl

spawn "$root/scripts/demo" --prebuilt "$build" --bind "$address" --port "$port" --ups-net "${ups%.*}" \
    >"$WORK/demo.log" 2>&1
demo=${PIDS[-1]}
for _ in $(seq 100); do
    grep -q "Demo running: open http://$address:$port/" "$WORK/demo.log" && break
    kill -0 "$demo" 2>/dev/null || fail "the demo did not start: $(cat "$WORK/demo.log")"
    sleep 0.1
done
grep -q "Demo running" "$WORK/demo.log" || fail "the demo did not start in time"

mkdir -p "$artifacts"
base="http://$address:$port/cgi-bin/status.cgi"
# The pages answer from the recorder once it has written its first cycles;
# the UPS page then has its history charts.  The page is saved before it is
# searched: grep -q stops reading at the first match, and curl's failed
# write would then fail the pipeline.
from_recorder() {
    curl -fsS -o "$WORK/overview.html" "$base" 2>/dev/null && grep -q ', from the recorder\.' "$WORK/overview.html"
}
for _ in $(seq 300); do
    from_recorder && break
    sleep 0.1
done
from_recorder || fail "the pages do not answer from the recorder"
curl -fsS -o "$WORK/ups.html" "$base?host=$ups" && grep -q '<figcaption id="chart-charge">' "$WORK/ups.html" ||
    fail "the UPS page has no history charts"
# The battery fleet's database, served as the package serves its pages.
lay_out_cgi "$build/cgi-bin/gauge.cgi" "$build/cgi-bin/status.cgi" "${batteries[0]}"
"$build/scripted-batteries" "$WORK/batteries.db" "$WORK/etc" "${batteries[@]}" ||
    fail "the battery fleet was not recorded"
snippet "$root/deploy/lighttpd/gauges.conf" |
    sed "s#\"OHMSENTRY_TIMEOUT\" => \"5\")#\"OHMSENTRY_TIMEOUT\" => \"5\", \"OHMSENTRY_DATABASE\" => \"$WORK/batteries.db\")#" \
    >"$WORK/gauges.conf"
grep -q OHMSENTRY_DATABASE "$WORK/gauges.conf" || fail "the snippet takes no database setting"
serve_lighttpd "${batteries_web[0]}:8081" "$WORK/gauges.conf" "$WORK/www"
batteries_base="http://${batteries_web[0]}:8081/cgi-bin/status.cgi"
curl -fsS -o "$WORK/batteries.html" "$batteries_base?view=batteries" &&
    grep -q '<span class="badge b-bad">Weak</span>' "$WORK/batteries.html" || fail "the batteries page has no weak battery"

export AXE_SOURCE=$CHECKERS/node_modules/axe-core/axe.min.js
# The weak battery is the fleet's third host.
spawn node "$(dirname "$0")/browser_check.js" "$base" "$base?host=$ups" "$base?host=not-listed" \
    "$artifacts" "$WORK/profile" "$batteries_base?view=batteries" "$batteries_base?host=${batteries[2]}"
wait "${PIDS[-1]}" || fail "the browser check failed"

# The demo serves the fleet's metrics too.
curl -fsS "http://$address:$port/cgi-bin/metrics.cgi" >"$WORK/metrics" || fail "the demo serves no metrics"
grep -qx "ups_up{ups=\"$ups\"} 1" "$WORK/metrics" || fail "the demo's metrics lack $ups: $(head -c 600 "$WORK/metrics")"

# Ctrl-C reaches the whole foreground process group.
kill -INT -- "-$demo"
status=0
wait "$demo" || status=$?
[ "$status" -eq 0 ] || fail "the demo ended with status $status after Ctrl-C"
if (exec 3<>"/dev/tcp/$address/$port") 2>/dev/null || (exec 3<>"/dev/tcp/$ups/7000") 2>/dev/null; then
    fail "the demo left a server running"
fi
! pgrep -g "$demo" >/dev/null || fail "the demo left processes behind: $(pgrep -g "$demo" -a)"
echo "ok: screenshots in $artifacts"
