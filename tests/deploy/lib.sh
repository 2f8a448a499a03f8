# Shared by the deployment tests: a scratch directory with the CGI programs
# laid out as installed, the simulator, addresses for the servers, and HTTP
# checks with curl.
# shellcheck shell=bash

source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib.sh"
source "$(dirname "${BASH_SOURCE[0]}")/../support/test_net.sh"

# The servers live in sbin, which an ordinary user's PATH may lack.
PATH=$PATH:/usr/sbin:/sbin

# require COMMAND PACKAGE: skip the test (exit 77) when COMMAND is missing.
require() {
    command -v "$1" >/dev/null || { echo "SKIP: $1 not found (Debian package $2)"; exit 77; }
}

# Every process a test starts is the leader of its own process group (see
# spawn) and goes into PIDS; stop_all ends those groups, with whatever the
# servers forked, and removes the scratch directory, on every path out of
# the test.
PIDS=()
WORK=$(mktemp -d)
# Servers that drop privileges (Apache as root) must reach the programs.
chmod 755 "$WORK"
stop_all() {
    local pid
    for pid in "${PIDS[@]}"; do kill -- "-$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    [ -n "${KEEP_WORK:-}" ] || rm -rf "$WORK"
}
trap stop_all EXIT

# spawn COMMAND...: runs it in the background in a new process group.
spawn() {
    setsid "$@" &
    PIDS+=($!)
}

fail() {
    echo "FAIL: $*" >&2
    local log
    for log in "$WORK"/*.log; do
        [ -s "$log" ] && { echo "--- $log" >&2; tail -n 20 "$log" >&2; }
    done
    exit 1
}

# lay_out_cgi GAUGE_CGI STATUS_CGI SIM_HOST: copies the programs to
# $WORK/lib/cgi-bin (as /usr/lib/cgi-bin holds them) and writes a host list
# naming SIM_HOST to $WORK/etc/hosts.conf.
lay_out_cgi() {
    mkdir -p "$WORK/lib/cgi-bin" "$WORK/etc" "$WORK/www"
    cp "$1" "$2" "$WORK/lib/cgi-bin/"
    chmod 755 "$WORK/lib" "$WORK/lib/cgi-bin" "$WORK/etc" "$WORK/www"
    printf 'MONITOR %s "test UPS"\n' "$3" >"$WORK/etc/hosts.conf"
    chmod 644 "$WORK/etc/hosts.conf"
}

# The shipped snippet with the Debian paths replaced by the scratch layout
# and the optional configuration-directory and timeout lines switched on.
snippet() {
    sed -e "s#/usr/lib/cgi-bin#$WORK/lib/cgi-bin#g" \
        -e "s#root /usr/lib;#root $WORK/lib;#" \
        -e "s#/etc/ohmsentry#$WORK/etc#g" \
        -e "s@^\( *\)# *\(.*OHMSENTRY_\(CONFDIR\|TIMEOUT\)\(\"\| [/0-9]\).*\)@\1\2@" "$1"
}

# serve_lighttpd ADDRESS:PORT SNIPPET DOCROOT: lighttpd in the foreground of
# a background job, with no modules but what the snippet file loads, serving
# DOCROOT on ADDRESS:PORT; its error log is $WORK/lighttpd.log.  Returns once
# it listens.
serve_lighttpd() {
    local web=$1 include=$2 docroot=$3
    cat >"$WORK/lighttpd.conf" <<CONF
server.modules = ()
server.bind = "${web%:*}"
server.port = ${web#*:}
server.document-root = "$docroot"
server.errorlog = "$WORK/lighttpd.log"
include "$include"
CONF
    spawn lighttpd -D -f "$WORK/lighttpd.conf" 2>>"$WORK/lighttpd.log"
    wait_for_port "${web%:*}" "${web#*:}" || fail_to_listen lighttpd "${web%:*}" "${web#*:}"
}

# fail_to_listen SERVER ADDRESS PORT: fails, naming what holds the address.
fail_to_listen() {
    fail "$1 does not listen on $2 port $3, which is held by $(address_holder "$2" "$3")"
}

# start_simulator SIMULATOR ADDRESS [OPTIONS...]: the tree's samples (the
# built simulator's default is where they are installed) on ADDRESS port
# 7000; OPTIONS may name other files.
start_simulator() {
    local sim=$1 address=$2
    shift 2
    spawn "$sim" --address "$address" --port 7000 --samples "$ROOT/deploy/sample" "$@" \
        2>>"$WORK/simulator.log"
    wait_for_port "$address" 7000 || fail_to_listen simulator "$address" 7000
}

# fetch URL: HTTP status into $STATUS, headers and body into $WORK/headers and
# $WORK/body.
fetch() {
    STATUS=$(curl -s -o "$WORK/body" -D "$WORK/headers" -w '%{http_code}' "$1") || fail "curl $1"
    sed -i 's/\r$//' "$WORK/headers"
}

header_is() {
    grep -qix "$1: $2" "$WORK/headers" || fail "$URL: no header '$1: $2'"
}

GAUGE_QUERIES=(
    'display=upsload&value=38.5'
    'display=battcap&value=64.5&value2=20'
    'display=battvolt&value=27.3&value2=24'
    'display=utility&value=229.4&value2=196&value3=253'
    'display=outputv&value=230.0'
    'display=runtime&value=23.5&value2=5'
)

# check_gauges BASE_URL GAUGE_CGI: every gauge through the server is the image
# the program writes when run directly, with its headers.
check_gauges() {
    local base=$1 cgi=$2 query
    for query in "${GAUGE_QUERIES[@]}"; do
        URL="$base/cgi-bin/gauge.cgi?$query"
        fetch "$URL"
        [ "$STATUS" = 200 ] || fail "$URL: status $STATUS"
        header_is Content-Type image/gif
        header_is Pragma no-cache
        gauge_image "$cgi" "$query" >"$WORK/direct" || fail "$cgi does not answer '$query'"
        cmp -s "$WORK/body" "$WORK/direct" || fail "$URL: body is not the program's image"
    done
}

# check_invalid BASE_URL: the text response to an unknown gauge.
check_invalid() {
    URL="$1/cgi-bin/gauge.cgi?display=nonsense&value=1"
    fetch "$URL"
    [ "$STATUS" = 200 ] || fail "$URL: status $STATUS"
    header_is Content-Type text/plain
    [ "$(cat "$WORK/body")" = "Invalid request!" ] || fail "$URL: body $(head -c 80 "$WORK/body")"
}

# check_broken BASE_URL EXPECTED_STATUS BODY_PATTERN: "Broken string\n" has
# no header block, so what the client sees is the server's own reading of
# it.  A request without a query string gets QUERY_STRING="" from the
# server, so it is broken too.
check_broken() {
    local url
    for url in "$1/cgi-bin/gauge.cgi" "$1/cgi-bin/gauge.cgi?display=upsload&x"; do
        URL=$url
        fetch "$URL"
        [ "$STATUS" = "$2" ] || fail "$URL: status $STATUS, expected $2"
        grep -q "$3" "$WORK/body" || fail "$URL: body $(head -c 200 "$WORK/body")"
    done
}

# check_status_page BASE_URL SIM_HOST: the page of a monitored host with its
# six gauges, and the refusal of a host that is not on the list.
check_status_page() {
    URL="$1/cgi-bin/status.cgi?host=$2"
    fetch "$URL"
    [ "$STATUS" = 200 ] || fail "$URL: status $STATUS"
    header_is Content-Type 'text/html; charset=utf-8'
    grep -q '<td>MODEL<span class="plain"> — model name</span></td><td>SentryPower 1500</td>' "$WORK/body" || fail "$URL: no model in the page"
    [ "$(grep -c '<img src="/cgi-bin/gauge.cgi?display=' "$WORK/body")" = 6 ] ||
        fail "$URL: not six gauge images"
    URL="$1/cgi-bin/status.cgi?host=192.0.2.1"
    fetch "$URL"
    [ "$STATUS" = 403 ] || fail "$URL: status $STATUS, expected 403"
}

# check_cgi_dir_locked BASE_URL: other programs, a text, a password file
# and a subfolder in the CGI directory laid out by lay_out_cgi: none of
# them runs or is served.
check_cgi_dir_locked() {
    local dir=$WORK/lib/cgi-bin path
    printf '#!/bin/sh\necho "Content-Type: text/plain"; echo; echo secret-ran\n' >"$dir/helper"
    cp "$dir/helper" "$dir/other.cgi"
    mkdir -p "$dir/sub"
    cp "$dir/helper" "$dir/sub/other.cgi"
    echo secret-notes >"$dir/notes.txt"
    echo 'admin:secret-hash' >"$dir/.htpasswd"
    echo secret-sub >"$dir/sub/notes.txt"
    chmod 755 "$dir/helper" "$dir/other.cgi" "$dir/sub" "$dir/sub/other.cgi"
    chmod 644 "$dir/notes.txt" "$dir/.htpasswd" "$dir/sub/notes.txt"
    for path in helper other.cgi notes.txt .htpasswd sub/other.cgi sub/notes.txt sub/ gauge.cgi/x; do
        URL="$1/cgi-bin/$path"
        fetch "$URL"
        case $STATUS in 403|404) ;; *) fail "$URL: status $STATUS, expected 403 or 404" ;; esac
        ! grep -q secret "$WORK/body" || fail "$URL: served the file or ran the program"
    done
}
