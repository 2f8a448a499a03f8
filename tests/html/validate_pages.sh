#!/usr/bin/env bash
# Checks every kind of page status.cgi writes with a real HTML checker:
# html-validate with its recommended rules (installed by page_checkers.sh).
# The pages come from the page tests, run against a fleet of their own and
# a fleet recorded into a database; the demo's gauge page is checked too.
#   validate_pages.sh SOURCE_DIR BUILD_DIR STATUSPAGE_TESTS
set -euo pipefail
root=$1 build=$2 tests=$3
here=$root/tests/html

source "$here/page_checkers.sh"
install_page_checkers "$root" "$build"
checker=$CHECKERS

pages=$(mktemp -d)
trap 'rm -rf "$pages"' EXIT
OHMSENTRY_PAGE_DIR=$pages "$tests" --gtest_filter=Pages.EveryKindOfPage:Recorded.EveryKindOfPage:EnergyPages.ThePagesShowTheWattsAndTheFleetsTotal:BatteryPages.EveryKindOfPage \
    >"$pages/run.log" 2>&1 || { cat "$pages/run.log" >&2; echo "FAIL: the pages were not written" >&2; exit 1; }
# The demo's static gauge page beside them.
cp "$root/deploy/demo/gauges.html" "$pages/"
count=$(find "$pages" -name '*.html' | wc -l)
[ "$count" -ge 12 ] || { echo "FAIL: only $count pages written" >&2; exit 1; }

"$checker/node_modules/.bin/html-validate" --config "$here/htmlvalidate.json" "$pages"/*.html
echo "ok: $count pages, no errors"
