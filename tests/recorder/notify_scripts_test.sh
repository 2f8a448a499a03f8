#!/bin/sh
# The shipped notification programs with stand-ins for curl and sendmail:
# the web hook's body is valid JSON that gives back every value exactly,
# however hostile the text; the mail goes to its recipient with a subject
# of the event and the details in its body.
#   notify_scripts_test.sh NOTIFY_DIR
# Exit 77 (skipped) without jq.
set -eu
command -v jq >/dev/null 2>&1 || { echo "jq not found"; exit 77; }
scripts=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
printf '#!/bin/sh\ncat >"%s/sent"\nprintf "%%s\\n" "$@" >"%s/args"\n' "$work" "$work" >"$work/bin/curl"
cp "$work/bin/curl" "$work/bin/sendmail"
chmod 755 "$work/bin/curl" "$work/bin/sendmail"
fail() { echo "FAIL: $*"; exit 1; }

description=$(printf 'Rack "B" \\ west\tside\001 caf\303\251')
run() {
    env -i PATH="$work/bin:/usr/bin:/bin" OHMSENTRY_EVENT=onbatt OHMSENTRY_HOST=127.0.40.9 \
        OHMSENTRY_DESCRIPTION="$description" OHMSENTRY_TIME=2026-12-21T14:31:05Z \
        OHMSENTRY_STATUS="ONBATT LOWBATT" OHMSENTRY_CHARGE_PERCENT=8.5 OHMSENTRY_RUNTIME_MINUTES= \
        OHMSENTRY_MESSAGE="Rack (127.0.40.9) is on battery" "$1" onbatt
}

run "$scripts/ohmsentry-notify-webhook" || fail "the web hook script failed"
jq -e . "$work/sent" >/dev/null || fail "not JSON: $(cat "$work/sent")"
[ "$(jq -r .description "$work/sent")" = "$description" ] || fail "description: $(cat "$work/sent")"
for pair in 'event onbatt' 'host 127.0.40.9' 'status ONBATT LOWBATT' 'time 2026-12-21T14:31:05Z' \
            'charge_percent 8.5' 'runtime_minutes null' 'text Rack (127.0.40.9) is on battery'; do
    key=${pair%% *}
    [ "$(jq -r ".$key" "$work/sent")" = "${pair#* }" ] || fail "$key: $(cat "$work/sent")"
done
[ "$(jq -r '.charge_percent | type' "$work/sent")" = number ] || fail "charge is not a number"

run "$scripts/ohmsentry-notify-mail" || fail "the mail script failed"
[ "$(tail -n 1 "$work/args")" = root ] || fail "mail recipient: $(cat "$work/args")"
grep -qx 'Subject: UPS 127.0.40.9: onbatt' "$work/sent" || fail "mail subject: $(cat "$work/sent")"
grep -qxF "Description: $description" "$work/sent" || fail "mail body: $(cat "$work/sent")"
grep -qx 'Runtime:     unknown' "$work/sent" || fail "mail runtime: $(cat "$work/sent")"
echo ok
