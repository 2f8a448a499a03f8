#!/usr/bin/env bash
# Checks every kind of page status.cgi writes with a real HTML checker:
# html-validate with its recommended rules, pinned by package-lock.json and
# installed with npm into the build directory (never into the source tree).
# The pages come from the page tests, run against a fleet of their own.
#   validate_pages.sh SOURCE_DIR BUILD_DIR STATUSPAGE_TESTS
set -euo pipefail
root=$1 build=$2 tests=$3
here=$root/tests/html

# npm is among the packages scripts/test installs; a test never installs
# any itself.
for tool in node npm; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool not found (Debian packages nodejs, npm)"; exit 77; }
done

# Installed again only when the pinned versions change.
checker=$build/html-validate
mkdir -p "$checker"
if ! cmp -s "$here/package-lock.json" "$checker/package-lock.json" ||
   [ ! -x "$checker/node_modules/.bin/html-validate" ]; then
    cp "$here/package.json" "$here/package-lock.json" "$checker/"
    if ! (cd "$checker" && npm ci --no-audit --no-fund --loglevel=error) >"$checker/npm.log" 2>&1; then
        cat "$checker/npm.log" >&2
        # Offline (a test run in a network namespace of its own) the check
        # is skipped unless this is CI, where the registry is reachable.
        if grep -qE 'EAI_AGAIN|ENOTFOUND|ENETUNREACH|ECONNREFUSED' "$checker/npm.log" &&
           [ -z "${CI:-}" ]; then
            echo "SKIP: the npm registry cannot be reached to install html-validate"
            exit 77
        fi
        echo "FAIL: npm ci could not install html-validate" >&2
        exit 1
    fi
fi

pages=$(mktemp -d)
trap 'rm -rf "$pages"' EXIT
OHMSENTRY_PAGE_DIR=$pages "$tests" --gtest_filter=Pages.EveryKindOfPage \
    >"$pages/run.log" 2>&1 || { cat "$pages/run.log" >&2; echo "FAIL: the pages were not written" >&2; exit 1; }
count=$(find "$pages" -name '*.html' | wc -l)
[ "$count" -ge 9 ] || { echo "FAIL: only $count pages written" >&2; exit 1; }

"$checker/node_modules/.bin/html-validate" --config "$here/htmlvalidate.json" "$pages"/*.html
echo "ok: $count pages, no errors"
