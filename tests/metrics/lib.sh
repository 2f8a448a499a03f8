# Shared by the tests that serve metrics.cgi through lighttpd to a real
# Prometheus: the deployment tests' library, addresses for the servers,
# metrics.cgi laid out as installed, Prometheus never run as root, and
# polling with a deadline.
# shellcheck shell=bash

source "$(dirname "${BASH_SOURCE[0]}")/../deploy/lib.sh"

# take_server VAR PORT: VAR is ADDRESS:PORT, with a fresh address free on
# PORT.
take_server() {
    local -n server=$1
    local fresh
    take_addresses fresh 1 "$2"
    # shellcheck disable=SC2034 # server is the caller's variable
    server=${fresh[0]}:$2
}

# serve_metrics METRICS_CGI ADDRESS:PORT SNIPPET: lighttpd on ADDRESS:PORT
# with the snippet file SNIPPET, serving METRICS_CGI from $WORK/lib/cgi-bin
# as installed; its host list is $WORK/etc/hosts.conf.
serve_metrics() {
    mkdir -p "$WORK/lib/cgi-bin" "$WORK/etc" "$WORK/www"
    cp "$1" "$WORK/lib/cgi-bin/"
    chmod -R a+rX "$WORK"
    serve_lighttpd "$2" "$3" "$WORK/www"
}

# unprivileged DIR...: when the test runs as root, gives the DIRs to nobody
# and sets as_user to the command prefix that runs a server as nobody;
# otherwise as_user is empty.  The servers never run as root.
unprivileged() {
    as_user=()
    if [ "$(id -u)" -eq 0 ]; then
        chown -R nobody "$@"
        as_user=(setpriv --reuid=nobody --regid="$(id -g nobody)" --clear-groups)
    fi
}

# start_prometheus ADDRESS:PORT: Prometheus with $WORK/prometheus/prometheus.yml
# and its data in $WORK/prometheus/data, listening on ADDRESS:PORT, as
# unprivileged set it up.
start_prometheus() {
    spawn "${as_user[@]}" prometheus \
        --config.file="$WORK/prometheus/prometheus.yml" \
        --storage.tsdb.path="$WORK/prometheus/data" \
        --web.listen-address="$1" 2>>"$WORK/prometheus.log"
}

# until_true COMMAND...: retries COMMAND every 0.2 s until it succeeds, for at
# most WAIT_S seconds (the test's own).
until_true() {
    local deadline=$((SECONDS + WAIT_S))
    until "$@"; do
        [ "$SECONDS" -lt "$deadline" ] || return 1
        sleep 0.2
    done
}
