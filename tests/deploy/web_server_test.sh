#!/usr/bin/env bash
# Serves gauge.cgi and status.cgi through a real web server with the shipped
# snippet, unprivileged on loopback, and checks every gauge, the text
# responses and the status page through it.
#   web_server_test.sh lighttpd|nginx|apache SOURCE_DIR GAUGE_CGI STATUS_CGI SIMULATOR ADDRESS
set -euo pipefail
server=$1 root=$2 gauge_cgi=$3 status_cgi=$4 simulator=$5 address=$6
source "$(dirname "$0")/lib.sh"
require curl curl
case $server in
    lighttpd) require lighttpd lighttpd ;;
    nginx) require nginx nginx; require fcgiwrap fcgiwrap ;;
    apache) require apache2 apache2 ;;
esac
port=8080
base="http://$address:$port"

# Each start_* writes a minimal server configuration around the snippet and
# starts the server in the foreground of a background job.

start_lighttpd() {
    cat >"$WORK/lighttpd.conf" <<CONF
server.modules = ()
server.bind = "$address"
server.port = $port
server.document-root = "$WORK/www"
server.errorlog = "$WORK/lighttpd.log"
include "$WORK/gauges.conf"
CONF
    snippet "$root/deploy/lighttpd/gauges.conf" >"$WORK/gauges.conf"
    spawn lighttpd -D -f "$WORK/lighttpd.conf" 2>>"$WORK/lighttpd.log"
}

start_nginx() {
    # fcgiwrap runs the programs; it takes its socket from the test.
    spawn fcgiwrap -s "unix:$WORK/fcgiwrap.sock" 2>>"$WORK/fcgiwrap.log"
    local _
    for _ in $(seq 50); do [ -S "$WORK/fcgiwrap.sock" ] && break; sleep 0.1; done
    # As root, nginx's workers run as nobody and must reach the socket.
    chmod 666 "$WORK/fcgiwrap.sock"
    cp /etc/nginx/fastcgi_params "$WORK/"
    snippet "$root/deploy/nginx/ohmsentry.conf" |
        sed "s#unix:/run/fcgiwrap.socket#unix:$WORK/fcgiwrap.sock#" >"$WORK/ohmsentry.conf"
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
    snippet "$root/deploy/apache/ohmsentry.conf" >"$WORK/ohmsentry.conf"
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

lay_out_cgi "$gauge_cgi" "$status_cgi" "$address"
start_simulator "$simulator" "$address" \
    --status "$root/deploy/sample/status.txt" --events "$root/deploy/sample/events.txt"
"start_$server"
wait_for_port "$address" "$port" || fail "$server did not start"

check_gauges "$base" "$gauge_cgi"
check_invalid "$base"
# How each server reads output without a header block.
case $server in
    lighttpd) check_broken "$base" 200 '^Broken string$' ;;
    nginx)    check_broken "$base" 502 'Bad Gateway' ;;
    apache)   check_broken "$base" 500 'Internal Server Error' ;;
esac
check_status_page "$base" "$address"
echo "ok: $server"
