#!/usr/bin/env bash
# The Debian package end to end, as root on a machine without it: builds
# the binary packages from a clean copy of the tree with dpkg-buildpackage,
# checks them with lintian (no errors), installs them with apt-get (which
# resolves their dependencies), runs the installed programs, enables the
# lighttpd snippet with lighty-enable-mod (its comment and Apache's name
# their own files) and serves a gauge, a status page and the metrics
# through a lighttpd on loopback, runs a cycle of the recorder as its
# service's user does, then removes the packages (an edited
# conffile stays), purges them and checks that nothing of them remains.
# Whatever happens, the packages are purged and every process it started
# is stopped on the way out.
#   tests/package/run.sh [WORK_DIR]   (default: a fresh temporary directory)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../../scripts/lib.sh"
source "$here/../support/test_net.sh"

PACKAGES=(ohmsentry-web ohmsentry-tools ohmsentry-recorder libohmsentry-status-dev)
# The simulated UPS and lighttpd listen on addresses from the test-net
# command of the build in build/, taken just before each starts.
port=8080
web_conf=/etc/lighttpd/conf-available/50-ohmsentry-web.conf
web_link=/etc/lighttpd/conf-enabled/50-ohmsentry-web.conf
unit=/lib/systemd/system/ohmsentry-recorder.service
unit_link=/etc/systemd/system/multi-user.target.wants/ohmsentry-recorder.service
state=/var/lib/ohmsentry

[ "$(id -u)" -eq 0 ] || { echo "tests/package/run.sh installs packages: run it as root" >&2; exit 2; }
for pkg in "${PACKAGES[@]}"; do
    if dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -qv "not-installed"; then
        echo "$pkg is installed here already; this test would purge it" >&2
        exit 2
    fi
done
export DEBIAN_FRONTEND=noninteractive
ensure_packages build-essential dpkg-dev debhelper fakeroot lintian help2man cmake g++ pkg-config libgd-dev \
    libgtest-dev libsqlite3-dev lighttpd curl

work=${1:-$(mktemp -d)}
mkdir -p "$work"
# apt's download user and the web server's must read the packages and pages.
chmod 755 "$work"
pids=()
installed=no

# known_packages: those of ours dpkg still knows (installed, or removed
# with their conffiles kept).
known_packages() { dpkg-query -W -f='${Package}\n' "${PACKAGES[@]}" 2>/dev/null || true; }
purge_packages() {
    local known
    mapfile -t known < <(known_packages)
    [ ${#known[@]} -eq 0 ] || apt-get purge -y -qq "${known[@]}" >>"$work/apt.log" 2>&1
}
cleanup() {
    local pid
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    if [ "$installed" = yes ]; then
        purge_packages || echo "cleanup: could not purge ${PACKAGES[*]}" >&2
    fi
    if [ -L "$web_link" ] && [ ! -e "$web_link" ]; then rm -f "$web_link"; fi
    [ -n "${KEEP_WORK:-}" ] || rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*" >&2
    local log
    for log in "$work"/*.log "$work"/server/*.log; do
        [ -s "$log" ] && { echo "--- $log" >&2; tail -n 30 "$log" >&2; }
    done
    exit 1
}
step() { echo "== $*"; }

step "building the packages from a clean copy of the tree"
mkdir -p "$work/pkg/src"
git -C "$ROOT" ls-files -z --cached --others --exclude-standard |
    (cd "$ROOT" && tar --null -T - -cf -) | tar -xf - -C "$work/pkg/src"
(cd "$work/pkg/src" && dpkg-checkbuilddeps && \
    DEB_BUILD_OPTIONS="parallel=$JOBS ${DEB_BUILD_OPTIONS:-}" dpkg-buildpackage -us -uc -b) \
    >"$work/build.log" 2>&1 || fail "dpkg-buildpackage failed"
debs=()
for pkg in "${PACKAGES[@]}"; do
    deb=$(find "$work/pkg" -maxdepth 1 -name "${pkg}_*.deb")
    [ -n "$deb" ] || fail "no package $pkg was built"
    debs+=("$deb")
done

step "lintian"
lintian --fail-on error --display-info "$work"/pkg/*.changes >"$work/lintian.log" 2>&1 ||
    fail "lintian reports errors"
grep -E '^[EWI]:' "$work/lintian.log" || true

step "installing with apt-get"
installed=yes
apt-get install -y -qq "${debs[@]}" >"$work/apt.log" 2>&1 || fail "apt-get install failed"
for pkg in "${PACKAGES[@]}"; do
    dpkg-query -L "$pkg" >>"$work/files"
done

step "the installed programs"
cgi=/usr/lib/cgi-bin/gauge.cgi
query='display=battcap&value=64.5&value2=20'
gauge_image "$cgi" "$query" >"$work/direct.gif" || fail "$cgi does not answer a gauge request"
[ "$(head -c 6 "$work/direct.gif")" = GIF89a ] || fail "$cgi does not write a GIF89a image"
# Linked against the shared libgd, so that libgd's updates reach it.
ldd "$cgi" | grep -q 'libgd\.so' || fail "$cgi is not linked against the shared libgd"
samples=/usr/share/ohmsentry
# The installed simulator serves the installed samples by default.
take_addresses ups 1
address=${ups[0]}
ohmsentry-simulator --address "$address" 2>>"$work/simulator.log" &
pids+=($!)
wait_for_port "$address" 7000 ||
    fail "ohmsentry-simulator does not listen on $address port 7000, which is held by $(address_holder "$address" 7000)"
cmp -s <(ohmsentry-status -H "$address" --events) "$samples/events.txt" ||
    fail "ohmsentry-status --events is not the installed sample event log"
cat >"$work/client.c" <<'C'
#include <ohmsentry/status_queries.h>
#include <stdio.h>
int main(void) { return classify_reply("ERR ACCESS-DENIED") == -1 ? 0 : 1; }
C
# shellcheck disable=SC2046
cc -o "$work/client" "$work/client.c" $(pkg-config --cflags --libs ohmsentry-status) ||
    fail "cannot build against libohmsentry-status-dev"
"$work/client" || fail "the program built against the library misbehaves"

step "lighttpd with the enabled snippet"
[ -f "$web_conf" ] || fail "no $web_conf"
# Each packaged snippet's comment names the file itself and how it is
# enabled, never the tree's file it was made from.
apache_conf=/etc/apache2/conf-available/ohmsentry-web.conf
grep -q "^# $web_conf: " "$web_conf" && grep -q 'lighty-enable-mod ohmsentry-web' "$web_conf" ||
    fail "$web_conf does not say what it is and how to enable it"
grep -q "^# $apache_conf: " "$apache_conf" && grep -q 'a2enconf ohmsentry-web' "$apache_conf" ||
    fail "$apache_conf does not say what it is and how to enable it"
! grep -nE 'gauges\.conf|conf-available/ohmsentry\.conf|a2enconf ohmsentry$' "$web_conf" "$apache_conf" ||
    fail "a packaged snippet names a file that is not its own"
lighty-enable-mod ohmsentry-web >"$work/enable.log" 2>&1 || fail "lighty-enable-mod ohmsentry-web failed"
[ -L "$web_link" ] || fail "lighty-enable-mod made no $web_link"
# The administrator's edit of a conffile: the simulated UPS on the host list.
printf 'MONITOR %s "package test"\n' "$address" >>/etc/ohmsentry/hosts.conf
# As Debian's lighttpd does, the server runs as www-data: its error log lies
# in a folder that user may write.
mkdir -p "$work/www"
install -d -o www-data -g www-data "$work/server"
take_addresses web 1 "$port"
web=${web[0]}
cat >"$work/lighttpd.conf" <<CONF
server.document-root = "$work/www"
server.bind = "$web"
server.port = $port
server.errorlog = "$work/server/error.log"
server.username = "www-data"
server.groupname = "www-data"
include "$web_link"
CONF
lighttpd -tt -f "$work/lighttpd.conf" >"$work/lighttpd.log" 2>&1 || fail "lighttpd rejects the config"
lighttpd -D -f "$work/lighttpd.conf" 2>>"$work/lighttpd.log" &
pids+=($!)
wait_for_port "$web" "$port" ||
    fail "lighttpd does not listen on $web port $port, which is held by $(address_holder "$web" "$port")"
base="http://$web:$port"
status=$(curl -s -o "$work/served.gif" -w '%{http_code}' "$base/cgi-bin/gauge.cgi?$query") ||
    fail "curl failed"
[ "$status" = 200 ] || fail "gauge through lighttpd: status $status"
cmp -s "$work/served.gif" "$work/direct.gif" || fail "lighttpd serves another image than gauge.cgi writes"
model=$(sed -n 's/^MODEL *: *//p' "$samples/status.txt" | sed 's/ *$//')
status=$(curl -s -o "$work/page.html" -w '%{http_code}' "$base/cgi-bin/status.cgi?host=$address") ||
    fail "curl failed"
[ "$status" = 200 ] || fail "status page through lighttpd: status $status"
grep -qF "$model" "$work/page.html" || fail "the status page does not show the model '$model'"
status=$(curl -s -o "$work/metrics.txt" -w '%{http_code}' "$base/cgi-bin/metrics.cgi") ||
    fail "curl failed"
[ "$status" = 200 ] || fail "metrics through lighttpd: status $status"
grep -qx "ups_up{ups=\"$address\"} 1" "$work/metrics.txt" ||
    fail "metrics.cgi does not report the simulated UPS up"

step "the recorder's service"
[ -f "$unit" ] || fail "no $unit"
# Enabled as Debian does for daemons (started too, where systemd runs).
[ -L "$unit_link" ] || fail "the service is not enabled: no $unit_link"
getent passwd ohmsentry >/dev/null || fail "no user ohmsentry"
# One cycle as the service runs it: its user, its state folder as the
# service manager makes it, umask 022, the built-in defaults.
[ -d "$state" ] || install -d -o ohmsentry -g ohmsentry -m 0755 "$state"
(umask 022 && setpriv --reuid=ohmsentry --regid=ohmsentry --clear-groups ohmsentry-recorder --once) \
    >"$work/recorder.log" 2>&1 || fail "ohmsentry-recorder --once as ohmsentry failed"
[ "$(stat -c %a "$state/history.db")" = 644 ] || fail "the database is not mode 0644"
# The web server's user reads it.
[ "$(setpriv --reuid=www-data --regid=www-data --clear-groups head -c 15 "$state/history.db")" = "SQLite format 3" ] ||
    fail "www-data cannot read $state/history.db"
for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
wait 2>/dev/null || true
pids=()

step "removing: the edited host list stays"
apt-get remove -y -qq "${PACKAGES[@]}" >>"$work/apt.log" 2>&1 || fail "apt-get remove failed"
[ ! -e "$cgi" ] || fail "$cgi is still there after remove"
grep -q "^MONITOR $address " /etc/ohmsentry/hosts.conf 2>/dev/null ||
    fail "remove did not keep the edited /etc/ohmsentry/hosts.conf"

step "purging: nothing remains"
purge_packages || fail "apt-get purge failed"
installed=no
[ -z "$(known_packages)" ] || fail "still known to dpkg after purge: $(known_packages)"
# Every file the packages held is gone, and the folders only they used.
while IFS= read -r path; do
    [ -d "$path" ] && continue
    if [ -e "$path" ] || [ -L "$path" ]; then fail "left after purge: $path"; fi
done <"$work/files"
for path in /etc/ohmsentry /usr/share/ohmsentry /usr/include/ohmsentry "$web_conf" "$web_link" \
    /etc/apache2/conf-available/ohmsentry-web.conf /etc/nginx/snippets/ohmsentry-web.conf \
    "$unit" "$unit_link" "$state"; do
    if [ -e "$path" ] || [ -L "$path" ]; then fail "left after purge: $path"; fi
done
echo "ok"
