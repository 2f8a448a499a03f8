#!/usr/bin/env bash
# Every alert of the shipped rules has a runbook_url, pointing at the
# section of docs/prometheus.md that bears the alert's name, under the
# site's address (the external label ups_runbooks) or the page as the
# package installs it, and that section exists: a link in a page must not
# lead nowhere.
#   runbooks_test.sh SOURCE_DIR
set -euo pipefail
root=$1
rules=$root/deploy/prometheus/ohmsentry-rules.yml
doc=$root/docs/prometheus.md
prefix='{{ with $externalLabels.ups_runbooks }}{{ . }}{{ else }}file:///usr/share/doc/ohmsentry-web/prometheus.md{{ end }}'

# alert NAME then its runbook_url, one pair a line; the URL may be folded
# onto the line after "runbook_url: >-".
pairs=$(awk 'folded { sub(/^ */, ""); print alert, $0; alert = ""; folded = 0; next }
             /^ *- alert: / { if (alert) print alert, "-"; alert = $3 }
             /^ *runbook_url: >-$/ { folded = 1; next }
             /^ *runbook_url: / { print alert, $2; alert = "" }
             END { if (alert) print alert, "-" }' "$rules")
[ -n "$pairs" ] || { echo "FAIL: no alerts in $rules" >&2; exit 1; }
status=0
while read -r alert url; do
    anchor=$(echo "$alert" | tr 'A-Z' 'a-z')
    if [ "$url" != "$prefix#$anchor" ]; then
        echo "FAIL: $alert: runbook_url '$url', expected $prefix#$anchor" >&2
        status=1
    fi
    # The heading "### UPSOnBattery" is the anchor #upsonbattery.
    grep -qx "### $alert" "$doc" || { echo "FAIL: $doc has no section '### $alert'" >&2; status=1; }
done <<<"$pairs"
[ "$status" = 0 ] && echo "ok: $(wc -l <<<"$pairs") runbooks"
exit "$status"
