# The page checkers the tests run (html-validate, axe-core), pinned by
# package-lock.json and installed with npm into BUILD_DIR/html-validate,
# never into the source tree; again only when the pinned versions change.
#   source page_checkers.sh; install_page_checkers SOURCE_DIR BUILD_DIR
# sets CHECKERS to the directory holding node_modules, or exits: 77 (skip)
# without node and npm, or offline outside CI, where the registry is
# reachable; 1 when npm fails otherwise.
# shellcheck shell=bash

install_page_checkers() {
    local here=$1/tests/html tool
    CHECKERS=$2/html-validate
    # npm is among the packages scripts/test installs; a test never installs
    # any itself.
    for tool in node npm; do
        command -v "$tool" >/dev/null || { echo "SKIP: $tool not found (Debian packages nodejs, npm)"; exit 77; }
    done
    mkdir -p "$CHECKERS"
    if cmp -s "$here/package-lock.json" "$CHECKERS/package-lock.json" &&
       [ -x "$CHECKERS/node_modules/.bin/html-validate" ] && [ -f "$CHECKERS/node_modules/axe-core/axe.min.js" ]; then
        return 0
    fi
    # Two tests may get here at once: one installs, the other waits for it.
    exec 9>"$CHECKERS.lock"
    flock 9
    if ! cmp -s "$here/package-lock.json" "$CHECKERS/package-lock.json" ||
       [ ! -f "$CHECKERS/node_modules/axe-core/axe.min.js" ]; then
        rm -f "$CHECKERS/package-lock.json"
        cp "$here/package.json" "$here/package-lock.json" "$CHECKERS/"
        if ! (cd "$CHECKERS" && npm ci --no-audit --no-fund --loglevel=error) >"$CHECKERS/npm.log" 2>&1; then
            rm -f "$CHECKERS/package-lock.json"
            cat "$CHECKERS/npm.log" >&2
            # Offline (a test run in a network namespace of its own) the
            # check is skipped unless this is CI.
            if grep -qE 'EAI_AGAIN|ENOTFOUND|ENETUNREACH|ECONNREFUSED' "$CHECKERS/npm.log" &&
               [ -z "${CI:-}" ]; then
                echo "SKIP: the npm registry cannot be reached to install the page checkers"
                exit 77
            fi
            echo "FAIL: npm ci could not install the page checkers" >&2
            exit 1
        fi
    fi
    flock -u 9
}
