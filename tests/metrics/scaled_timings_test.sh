#!/usr/bin/env bash
# scaled_timings.sh, which the end-to-end alerting test runs the shipped
# rules and Alertmanager configuration through: every duration it names is
# divided, in whatever form it is written, and nothing else changes; a
# value it cannot read fails.  Then the shipped files themselves: every
# "for" is scaled, and the results are still valid for promtool and amtool
# where they are installed (the commands in PROMTOOL and AMTOOL).
#   scaled_timings_test.sh SOURCE_DIR
set -euo pipefail
root=$1 promtool=${PROMTOOL:-} amtool=${AMTOOL:-}
here=$(cd "$(dirname "$0")" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
scaled() { bash "$here/scaled_timings.sh" "$@"; }

cat >"$scratch/in.yml" <<'YAML'
      - alert: A
        expr: up == 0
        for: 30s
        keep_firing_for: 1h30m
        annotations:
          description: "for: 2m in a text stays"
      # for: 5m in a comment stays
  group_wait: 10s
  group_interval: 1m
  repeat_interval: 4h
  timeout: 5s
        for: 1s
        for: 500ms
YAML
cat >"$scratch/want.yml" <<'YAML'
      - alert: A
        expr: up == 0
        for: 3000ms
        keep_firing_for: 540000ms
        annotations:
          description: "for: 2m in a text stays"
      # for: 5m in a comment stays
  group_wait: 1000ms
  group_interval: 6000ms
  repeat_interval: 1440000ms
  timeout: 5s
        for: 100ms
        for: 50ms
YAML
scaled 10 "$scratch/in.yml" >"$scratch/got.yml"
diff -u "$scratch/want.yml" "$scratch/got.yml" || fail "scaled by 10, the durations above"
# Nothing is scaled to nothing: a "for" of 0 would fire at once.
[ "$(printf '        for: 1s\n' | scaled 10000 /dev/stdin)" = "        for: 1ms" ] || fail "a duration scaled to 0"
if printf '        for: 30\n' | scaled 10 /dev/stdin >/dev/null 2>"$scratch/said"; then
    fail "a duration without its unit passed"
fi
grep -q 'not a duration: 30' "$scratch/said" || fail "the refusal says: $(cat "$scratch/said")"

rules=$root/deploy/prometheus/ohmsentry-rules.yml
alertmanager=$root/deploy/prometheus/alertmanager.yml
scaled 10 "$rules" >"$scratch/ohmsentry-rules.yml"
shipped=$(grep -c '^ *for: ' "$rules")
[ "$shipped" -gt 0 ] && [ "$(grep -Ec '^ *for: [0-9]+ms$' "$scratch/ohmsentry-rules.yml")" = "$shipped" ] ||
    fail "not every for of the shipped rules was scaled"
[ "$(grep -v '^ *for: ' "$rules")" = "$(grep -v '^ *for: ' "$scratch/ohmsentry-rules.yml")" ] ||
    fail "scaling changed more of the rules than their for"
if [ -n "$promtool" ]; then
    "$promtool" check rules "$scratch/ohmsentry-rules.yml"
fi
if [ -n "$amtool" ]; then
    cp "$root/deploy/prometheus/"*.tmpl "$scratch/"
    scaled 10 "$alertmanager" >"$scratch/alertmanager.yml"
    grep -q '^  group_wait: 3000ms$' "$scratch/alertmanager.yml" || fail "group_wait was not scaled"
    "$amtool" check-config "$scratch/alertmanager.yml"
fi
echo ok
