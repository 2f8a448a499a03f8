#!/bin/sh
# Runs the core's name-lookup tests where the name server never answers: in
# network and mount namespaces of their own, with /etc/resolv.conf replaced
# (for that run only) by one naming 127.0.0.1, where the tests keep a UDP
# socket that reads nothing.  Needs root for the namespaces; skipped (77)
# without.
#   silent_resolver.sh TEST-BINARY
set -eu
bin=$1
if ! unshare -n -m true 2>/dev/null; then
    echo "silent_resolver.sh: cannot make namespaces here; skipped"
    exit 77
fi
conf=$(mktemp "${TMPDIR:-/tmp}/ohmsentry-resolv.XXXXXX")
trap 'rm -f "$conf"' EXIT
printf 'nameserver 127.0.0.1\noptions timeout:2 attempts:2\n' >"$conf"
OHMSENTRY_SILENT_DNS=1 unshare -n -m sh -c \
    'ip link set lo up && mount --bind "$1" /etc/resolv.conf && exec "$2" --gtest_filter="StatusCoreSlowResolver.*"' \
    sh "$conf" "$bin"
