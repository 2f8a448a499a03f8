# Shared by the scripts: where things are, and installing what is missing.
# shellcheck shell=bash

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
JOBS=$(nproc 2>/dev/null || echo 2)

# Packages needed to build everything and run the whole test suite: the web
# servers and the browser are the real ones the deployment tests start;
# systemd brings systemd-analyze, which checks the recorder's unit; sqlite3
# reads a recorded database beside what the pages say of it.
BUILD_PACKAGES=(cmake g++ make pkg-config libgd-dev libsqlite3-dev libgtest-dev libbenchmark-dev help2man
                lighttpd nginx fcgiwrap apache2 chromium nodejs curl prometheus prometheus-alertmanager jq systemd
                faketime libfaketime sqlite3)

# Installs the Debian packages that are not installed yet: with apt-get when
# running as root, otherwise by naming them and stopping.
ensure_packages() {
    local missing=() pkg
    for pkg in "$@"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -eq 0 ]; then
        echo "Installing ${missing[*]}" >&2
        # Another apt-get or an unattended upgrade may hold the dpkg lock
        # for a while: wait for it rather than fail.
        local wait_lock=(-o DPkg::Lock::Timeout=600)
        if [ -z "${APT_UPDATED:-}" ]; then
            apt-get "${wait_lock[@]}" update -qq >&2 || return 1
            export APT_UPDATED=1
        fi
        DEBIAN_FRONTEND=noninteractive apt-get "${wait_lock[@]}" install -y -qq "${missing[@]}" >&2 || return 1
    else
        echo "Missing packages; install them with:" >&2
        echo "  sudo apt-get install ${missing[*]}" >&2
        return 1
    fi
}

# 0 once something accepts connections on $1:$2, 1 after 5 seconds.
wait_for_port() {
    local _
    for _ in $(seq 50); do
        (exec 3<>"/dev/tcp/$1/$2") 2>/dev/null && return 0
        sleep 0.1
    done
    return 1
}

# The header block gauge.cgi writes before every image.
GAUGE_HEADERS=$'Content-type: image/gif\nPragma: no-cache\n\n'

# gauge_image GAUGE_CGI QUERY: the image the program writes for QUERY
# without its header block, which is the body a web server sends.  Fails,
# writing nothing, when the answer does not begin with that header block.
gauge_image() {
    local answer status=0
    answer=$(mktemp) || return 1
    QUERY_STRING=$2 "$1" >"$answer" || status=$?
    if [ "$status" -eq 0 ] && cmp -s -n "${#GAUGE_HEADERS}" "$answer" <(printf '%s' "$GAUGE_HEADERS"); then
        tail -c +"$((${#GAUGE_HEADERS} + 1))" "$answer"
    else
        echo "gauge_image: $1 answered '$2' without an image (exit status $status)" >&2
        status=1
    fi
    rm -f "$answer"
    return "$status"
}

# configure BUILD_DIR [cmake options...]
configure() {
    local dir=$1
    shift
    cmake -S "$ROOT" -B "$dir" -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
}

# build BUILD_DIR [targets...]: all targets unless some are named
build() {
    local dir=$1
    shift
    cmake --build "$dir" -j "$JOBS" ${1:+--target "$@"}
}
