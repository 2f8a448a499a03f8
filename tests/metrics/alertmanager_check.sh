#!/usr/bin/env bash
# amtool check-config on the shipped alertmanager.yml, as it is, with its
# commented mail receiver taken in (the lines that begin "  #- " and "  #  ")
# and with its commented chat web hook taken in (the lines that begin
# "    #"), so the examples an administrator uncomments are valid too; and
# the notification templates beside it rendered for one event of three
# UPSes (notification.json).
#   alertmanager_check.sh AMTOOL ALERTMANAGER_YML
set -euo pipefail
amtool=$1 config=$2
here=$(cd "$(dirname "$0")" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

"$amtool" check-config "$config"
# The copies go beside the original, where its templates are.
cp "$(dirname "$config")"/*.tmpl "$scratch/"
sed 's/^  #\(- \|  \)/  \1/' "$config" >"$scratch/with-mail.yml"
grep -q '^    email_configs:' "$scratch/with-mail.yml" || fail "no mail receiver to uncomment"
"$amtool" check-config "$scratch/with-mail.yml" | tee "$scratch/said"
grep -q '2 receivers' "$scratch/said" || fail "the mail receiver was not read"
sed 's/^    #\(slack_configs:\|  \)/    \1/' "$config" >"$scratch/with-chat.yml"
grep -q '^    slack_configs:' "$scratch/with-chat.yml" || fail "no chat web hook to uncomment"
"$amtool" check-config "$scratch/with-chat.yml"

# render NAME: the template NAME for the event of notification.json.
render() {
    "$amtool" template render --template.glob="$(dirname "$config")/ohmsentry.tmpl" \
        --template.data="$here/notification.json" --template.text="{{ template \"$1\" . }}"
}
title=$(render ohmsentry.title)
[ "$title" = "[FIRING:2] UPSOnBattery at dc1: Server room (ups1), ups2" ] || fail "title: $title"
text=$(render ohmsentry.text)
[ "$text" = "Server room (ups1, SentryPower 1500) is on battery: 84 % charge, 31 min left; since 2026-12-21 14:31:05 UTC
UPS (ups2) is on battery: 90 % charge, 40 min left; since 2026-12-21 14:31:05 UTC
Resolved: Lab (ups3) is on battery: 70 % charge, 12 min left; from 2026-12-21 14:31:05 UTC to 14:40:00 UTC
What to do: https://wiki.example.org/ups.html#upsonbattery" ] || fail "text: $text"
echo ok
