# Loopback addresses for the servers that shell tests and scripts start,
# from the test-net command (tests/support/test_net.h says how they are
# chosen: 127.200.0.0 to 127.239.255.255 unless OHMSENTRY_TEST_NET says
# otherwise).  The command is $TEST_NET_COMMAND, which ctest sets, or the
# one of the build in build/.  An address it prints was free when it
# printed it, and is released as it exits, for the server started next.
# shellcheck shell=bash

TEST_NET_COMMAND=${TEST_NET_COMMAND:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/build/bin/test-net}

test_net() {
    [ -x "$TEST_NET_COMMAND" ] || {
        echo "no test-net command at $TEST_NET_COMMAND; build it first (cmake --build build --target test-net)" >&2
        return 1
    }
    "$TEST_NET_COMMAND" "$@"
}

# test_addresses COUNT [PORT]: COUNT fresh addresses free on PORT (7000),
# one a line.
test_addresses() {
    test_net -n "$1" -p "${2:-7000}"
}

# take_addresses ARRAY COUNT [PORT]: the array ARRAY gets COUNT fresh
# addresses free on PORT; without them the script ends with status 1.
take_addresses() {
    local -n into=$1
    local got
    got=$(test_addresses "$2" "${3:-7000}") || { echo "FAIL: no test addresses" >&2; exit 1; }
    # shellcheck disable=SC2034 # into is the caller's array
    mapfile -t into <<<"$got"
}

# test_prefix COUNT: a prefix A.B.C whose A.B.C.1 to A.B.C.COUNT are free on
# port 7000.
test_prefix() {
    test_net -b "$1"
}

# address_holder ADDRESS PORT: what holds ADDRESS:PORT, "pid N (command
# line)" or "unknown", for the message of a server that did not start.
address_holder() {
    test_net -w "$1" "$2" 2>/dev/null || echo unknown
}
