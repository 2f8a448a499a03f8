#!/bin/sh
# Runs the core's name-lookup tests against a resolver set up for them: in
# network and mount namespaces of their own, with /etc/resolv.conf and
# /etc/hosts replaced for that run only.  The name server is 127.0.0.1,
# where the tests keep a UDP socket that reads nothing, and localhost has
# both loopback addresses, ::1 first as on most systems.  Needs root for
# the namespaces; skipped (77) without.  A few names have two addresses on
# 127.0.51.N, for the tests of racing a name's addresses.
#   private_resolver.sh TEST-BINARY
set -eu
bin=$1
if ! command -v ip >/dev/null || ! unshare -n -m true 2>/dev/null; then
    echo "private_resolver.sh: cannot make namespaces here; skipped"
    exit 77
fi
dir=$(mktemp -d "${TMPDIR:-/tmp}/ohmsentry-resolver.XXXXXX")
trap 'rm -rf "$dir"' EXIT
printf 'nameserver 127.0.0.1\noptions timeout:2 attempts:2\n' >"$dir/resolv.conf"
cat >"$dir/hosts" <<'EOF'
::1 localhost
127.0.0.1 localhost
127.0.51.1 ups-dead-first
127.0.51.2 ups-dead-first
127.0.51.3 ups-dead-then-none
127.0.51.4 ups-dead-then-none
127.0.51.5 ups-refused
127.0.51.6 ups-refused
127.0.51.7 ups-all-dead
127.0.51.8 ups-all-dead
127.0.51.9 ups-cut
EOF
OHMSENTRY_PRIVATE_RESOLVER=1 unshare -n -m sh -c '
    ip link set lo up &&
    mount --bind "$1/resolv.conf" /etc/resolv.conf &&
    mount --bind "$1/hosts" /etc/hosts &&
    exec "$2" --gtest_filter="StatusCorePrivateResolver.*"' sh "$dir" "$bin"
