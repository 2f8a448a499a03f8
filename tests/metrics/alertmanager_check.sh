#!/usr/bin/env bash
# amtool check-config on the shipped alertmanager.yml, as it is and with its
# commented mail receiver taken in (the lines that begin "  #- " and "  #  "),
# so the example an administrator uncomments is valid too.
#   alertmanager_check.sh AMTOOL ALERTMANAGER_YML
set -euo pipefail
amtool=$1 config=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
"$amtool" check-config "$config"
sed 's/^  #\(- \|  \)/  \1/' "$config" >"$scratch/with-mail.yml"
grep -q '^    email_configs:' "$scratch/with-mail.yml" || { echo "FAIL: no mail receiver to uncomment" >&2; exit 1; }
"$amtool" check-config "$scratch/with-mail.yml" | tee "$scratch/said"
grep -q '2 receivers' "$scratch/said" || { echo "FAIL: the mail receiver was not read" >&2; exit 1; }
