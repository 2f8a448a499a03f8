#!/usr/bin/env bash
# Serves gauge.cgi and status.cgi through a real web server with the shipped
# snippet, unprivileged on loopback, and checks every gauge, the text
# responses and the status page through it; that nothing else in the CGI
# directory is served (lighttpd, nginx); that a status request to a silent
# UPS answers within its deadline, and, for nginx, that gauges answer at
# once from their own fcgiwrap pool while every status worker waits;
# then, with the snippet's own bound cut short, that the server answers by
# itself and ends a CGI that outlives the bound.
#   web_server_test.sh lighttpd|nginx|apache SOURCE_DIR GAUGE_CGI STATUS_CGI SIMULATOR
set -euo pipefail
server=$1 root=$2 gauge_cgi=$3 status_cgi=$4 simulator=$5
source "$(dirname "$0")/lib.sh"
require curl curl
case $server in
    lighttpd) require lighttpd lighttpd ;;
    nginx) require nginx nginx; require fcgiwrap fcgiwrap ;;
    apache) require apache2 apache2 ;;
esac
port=8080
take_addresses web 1 "$port"
# The UPS on line, and the silent one: it accepts, and never answers for
# longer than any bound here.
take_addresses ups 2
address=${web[0]} sample=${ups[0]} silent=${ups[1]}
base="http://$address:$port"
# sed expressions applied to the snippet; the second run cuts its bound.
edits=(-e '')

# Each start_* writes a minimal server configuration around the snippet and
# starts the server in the foreground of a background job.

start_lighttpd() {
    snippet "$root/deploy/lighttpd/gauges.conf" | sed "${edits[@]}" >"$WORK/gauges.conf"
    serve_lighttpd "$address:$port" "$WORK/gauges.conf" "$WORK/www"
}

# start_fcgiwrap NAME WORKERS: an fcgiwrap pool on $WORK/NAME.sock.
start_fcgiwrap() {
    local socket=$WORK/$1.sock _
    rm -f "$socket"
    spawn fcgiwrap -c "$2" -s "unix:$socket" 2>>"$WORK/$1.log"
    for _ in $(seq 50); do [ -S "$socket" ] && break; sleep 0.1; done
    # As root, nginx's workers run as nobody and must reach the socket.
    chmod 666 "$socket"
}

# The snippet's two pools, with their sockets from the test: status.cgi's
# of STATUS_WORKERS, and the gauges' and metrics' own.
STATUS_WORKERS=2
start_nginx() {
    start_fcgiwrap fcgiwrap "$STATUS_WORKERS"
    start_fcgiwrap fcgiwrap-gauges 2
    cp /etc/nginx/fastcgi_params "$WORK/"
    snippet "$root/deploy/nginx/ohmsentry.conf" | sed "${edits[@]}" |
        sed -e "s#unix:/run/fcgiwrap.socket#unix:$WORK/fcgiwrap.sock#" \
            -e "s#unix:/run/fcgiwrap-gauges.socket#unix:$WORK/fcgiwrap-gauges.sock#" >"$WORK/ohmsentry.conf"
    grep -q "$WORK/fcgiwrap-gauges.sock" "$WORK/ohmsentry.conf" || fail "the snippet has no pool for the gauges"
    mkdir -p "$WORK/nginx-tmp"
    cat >"$WORK/nginx.conf" <<CONF
worker_processes 1;
pid $WORK/nginx.pid;
error_log $WORK/nginx.log;
events { worker_connections 64; }
http {
    access_log off;
    client_body_temp_path $WORK/nginx-tmp/body;
    proxy_temp_path $WORK/nginx-tmp/proxy;
    fastcgi_temp_path $WORK/nginx-tmp/fastcgi;
    uwsgi_temp_path $WORK/nginx-tmp/uwsgi;
    scgi_temp_path $WORK/nginx-tmp/scgi;
    server {
        listen $address:$port;
        root $WORK/www;
        include $WORK/ohmsentry.conf;
    }
}
CONF
    spawn nginx -p "$WORK" -e "$WORK/nginx.log" -c "$WORK/nginx.conf" -g 'daemon off;'
}

start_apache() {
    local modules=/usr/lib/apache2/modules user_lines=
    # Apache refuses to serve as root; its children then run as nobody.
    [ "$(id -u)" -eq 0 ] && user_lines="User nobody
Group $(id -gn nobody)"
    snippet "$root/deploy/apache/ohmsentry.conf" | sed "${edits[@]}" >"$WORK/ohmsentry.conf"
    cat >"$WORK/apache.conf" <<CONF
ServerRoot "$WORK"
DefaultRuntimeDir "$WORK"
ServerName $address
Listen $address:$port
PidFile "$WORK/apache.pid"
ErrorLog "$WORK/apache.log"
LogLevel warn
$user_lines
LoadModule mpm_event_module $modules/mod_mpm_event.so
LoadModule authz_core_module $modules/mod_authz_core.so
LoadModule mime_module $modules/mod_mime.so
LoadModule alias_module $modules/mod_alias.so
LoadModule cgid_module $modules/mod_cgid.so
LoadModule env_module $modules/mod_env.so
ScriptSock "$WORK/cgid.sock"
TypesConfig /etc/mime.types
DocumentRoot "$WORK/www"
Include "$WORK/ohmsentry.conf"
CONF
    spawn apache2 -f "$WORK/apache.conf" -D FOREGROUND
}

# Ends what start_$server started (the servers and their children are
# process groups of their own) and waits until the port is free again.
stop_server() {
    local pid i
    for i in $(seq "$server_from" $((${#PIDS[@]} - 1))); do
        pid=${PIDS[$i]}
        kill -- "-$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    PIDS=("${PIDS[@]:0:$server_from}")
    for _ in $(seq 50); do
        (exec 3<>"/dev/tcp/$address/$port") 2>/dev/null || return 0
        sleep 0.1
    done
    fail "$server did not stop"
}

start_server() {
    server_from=${#PIDS[@]}
    "start_$server"
    wait_for_port "$address" "$port" || fail_to_listen "$server" "$address" "$port"
}

# timed_get URL [CURL_OPTIONS...]: the status into $STATUS (000 when curl
# gave up), the seconds into $TOOK.
timed_get() {
    local url=$1 out
    shift
    out=$(curl -s -o "$WORK/body" -w '%{http_code} %{time_total}' "$@" "$url") || true
    read -r STATUS TOOK <<<"$out"
}

# within SECONDS LIMIT: 0 when SECONDS is at most LIMIT.
within() {
    awk -v t="$1" -v limit="$2" 'BEGIN { exit !(t <= limit) }'
}

# status.cgi processes of this test still running.
status_cgi_left() {
    pgrep -f "$WORK/lib/cgi-bin/status.cgi" || true
}

# wait_status_cgi_gone SECONDS: fails when a status.cgi still runs after it.
wait_status_cgi_gone() {
    local _
    for _ in $(seq $(($1 * 10))); do
        [ -z "$(status_cgi_left)" ] && return 0
        sleep 0.1
    done
    fail "status.cgi still running $1 s later: $(status_cgi_left)"
}

# status.cgi as shipped gives up on the silent UPS by itself, within its
# OHMSENTRY_TIMEOUT of 5 s (the snippet's line, switched on) and a second.
check_silent_bounded() {
    URL="$base/cgi-bin/status.cgi?host=$silent"
    timed_get "$URL" -m 30
    within "$TOOK" 6 || fail "$URL: took $TOOK s, more than the 5 s deadline + 1 s"
    [ "$STATUS" = 504 ] || fail "$URL: status $STATUS, expected 504"
    wait_status_cgi_gone 2
}

# count_status_cgi: how many status.cgi of this test run.
count_status_cgi() {
    local left
    left=$(status_cgi_left)
    [ -z "$left" ] && echo 0 || wc -l <<<"$left"
}

# Every worker of status.cgi's pool waits on the silent UPS (5 s): the
# gauges still come at once from their own pool.  Behind one shared pool
# they would wait for a worker, seconds; the bound below is far under that
# and still generous to a loaded machine (a gauge alone takes a few ms).
GAUGE_BESIDE_STALL_S=0.5
check_gauges_beside_stalled_pool() {
    local stalled=() i
    for i in $(seq "$STATUS_WORKERS"); do
        curl -s -o /dev/null -m 30 "$base/cgi-bin/status.cgi?host=$silent" &
        stalled+=($!)
    done
    for i in $(seq 50); do
        [ "$(count_status_cgi)" -ge "$STATUS_WORKERS" ] && break
        sleep 0.1
    done
    [ "$(count_status_cgi)" -ge "$STATUS_WORKERS" ] || fail "the status requests did not all start"
    for query in "${GAUGE_QUERIES[@]}"; do
        URL="$base/cgi-bin/gauge.cgi?$query"
        timed_get "$URL" -m 10
        [ "$STATUS" = 200 ] || fail "$URL beside a stalled status pool: status $STATUS"
        within "$TOOK" "$GAUGE_BESIDE_STALL_S" ||
            fail "$URL beside a stalled status pool: took $TOOK s, more than $GAUGE_BESIDE_STALL_S s"
    done
    for i in "${stalled[@]}"; do
        kill -0 "$i" 2>/dev/null || fail "a stalled status request ended before the gauges"
    done
    wait "${stalled[@]}" || true
}

# The server's own bound, cut to 4 s, with status.cgi told to wait 30 s:
# the server answers by itself in time and, but for fcgiwrap, which lets a
# program run to its end, stops the program.
check_server_bound() {
    URL="$base/cgi-bin/status.cgi?host=$silent"
    timed_get "$URL" -m 30
    within "$TOOK" 8 || fail "$URL: took $TOOK s, more than the server's 4 s bound + 4 s"
    case $STATUS in 5??) ;; *) fail "$URL: status $STATUS, expected the server's 5xx" ;; esac
    [ "$server" = nginx ] || wait_status_cgi_gone 3
}

lay_out_cgi "$gauge_cgi" "$status_cgi" "$sample"
printf 'MONITOR %s "silent UPS"\n' "$silent" >>"$WORK/etc/hosts.conf"
start_simulator "$simulator" "$sample" \
    --status "$root/deploy/sample/status.txt" --events "$root/deploy/sample/events.txt" \
    --address "$silent,silent" --timeout 60
wait_for_port "$silent" 7000 || fail_to_listen simulator "$silent" 7000
start_server

check_gauges "$base" "$gauge_cgi"
check_invalid "$base"
# How each server reads output without a header block.
case $server in
    lighttpd) check_broken "$base" 200 '^Broken string$' ;;
    nginx)    check_broken "$base" 502 'Bad Gateway' ;;
    apache)   check_broken "$base" 500 'Internal Server Error' ;;
esac
check_status_page "$base" "$sample"
# Apache's ScriptAlias runs every program in the directory, its usual meaning.
[ "$server" = apache ] || check_cgi_dir_locked "$base"
check_silent_bounded
[ "$server" != nginx ] || check_gauges_beside_stalled_pool

stop_server
edits=(-e 's/"read-timeout" => 10, "write-timeout" => 10/"read-timeout" => 4, "write-timeout" => 4/'
       -e 's/fastcgi_read_timeout 10s/fastcgi_read_timeout 4s/'
       -e 's/CGIDScriptTimeout 10/CGIDScriptTimeout 4/'
       -e 's/\(OHMSENTRY_TIMEOUT\("\)* *\(=> \)*"*\)5/\130/')
start_server
grep -q 'OHMSENTRY_TIMEOUT.*30' "$WORK"/*.conf &&
    grep -qE 'read-timeout" => 4|fastcgi_read_timeout 4s|CGIDScriptTimeout 4' "$WORK"/*.conf ||
    fail "the snippet's bound or timeout line was not found"
check_server_bound
echo "ok: $server"
