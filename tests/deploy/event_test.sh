#!/usr/bin/env bash
# A scripted power event through the real recorder, watched in headless
# Chromium (event_check.js says what it plays and checks); the screenshots
# of every step stay in ARTIFACT_DIR as event-*.png.
#   event_test.sh SOURCE_DIR BUILD_DIR ARTIFACT_DIR
set -euo pipefail
root=$1 build=$2 artifacts=$3
source "$(dirname "$0")/lib.sh"
take_addresses ups 5
take_addresses web 1 8080

# scripts/test installs these with the other build packages; a test never
# installs anything itself.
require chromium chromium
require node nodejs
require sqlite3 sqlite3
source "$root/tests/html/page_checkers.sh"
install_page_checkers "$root" "$build"
export AXE_SOURCE=$CHECKERS/node_modules/axe-core/axe.min.js

mkdir -p "$artifacts"
rm -f "$artifacts"/event-*.png
list=$(IFS=,; echo "${ups[*]}")
spawn node "$(dirname "$0")/event_check.js" "$list" "${web[0]}:8080" "$build" "$root/deploy/sample" \
    "$WORK" "$artifacts"
wait "${PIDS[-1]}" || fail "the power event check failed"
echo "ok: screenshots in $artifacts"
