#!/usr/bin/env bash
# The Debian package end to end, as root on a machine without it, the way
# the README tells a new user: its commands of "Building the Debian
# package" run as they stand, read from the README itself (build the
# binary packages from a clean copy of the tree, install the three of a
# server with apt-get, enable the lighttpd snippet, restart lighttpd).
# Then it checks them with lintian (no errors, no warnings), runs the
# installed programs, installs the library's package and builds against
# it, serves a gauge, a status page and the metrics through the system's
# lighttpd (kept on a loopback address), restarts it once more while it
# runs, starts the recorder as docs/deploying.md says "Without systemd"
# and reads a page that says "from the recorder", then removes the
# packages (an edited conffile stays), purges them and checks that nothing
# of them remains.  Whatever happens, the packages are purged, every
# process it started is stopped, and lighttpd's configuration and state
# are as they were.
#   tests/package/run.sh [WORK_DIR]   (default: a fresh temporary directory)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../../scripts/lib.sh"
source "$here/../support/test_net.sh"

PACKAGES=(ohmsentry-web ohmsentry-tools ohmsentry-recorder libohmsentry-status-dev)
# The simulated UPS and lighttpd listen on addresses from the test-net
# command of the build in build/, taken just before each starts.
port=8080
lighttpd_main=/etc/lighttpd/lighttpd.conf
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
# The system's lighttpd: whether it ran before, and whether this test has
# changed its configuration or may have started it.
lighttpd_was_running=no
lighttpd_conf_changed=no
lighttpd_touched=no
if service lighttpd status >/dev/null 2>&1; then lighttpd_was_running=yes; fi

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
    if [ "$lighttpd_touched" = yes ]; then
        service lighttpd stop >/dev/null 2>&1 || echo "cleanup: could not stop lighttpd" >&2
    fi
    if [ "$lighttpd_conf_changed" = yes ]; then
        cp -p "$work/lighttpd.conf.orig" "$lighttpd_main" || echo "cleanup: could not restore $lighttpd_main" >&2
    fi
    if [ "$installed" = yes ]; then
        purge_packages || echo "cleanup: could not purge ${PACKAGES[*]}" >&2
    fi
    if [ -L "$web_link" ] && [ ! -e "$web_link" ]; then rm -f "$web_link"; fi
    if [ "$lighttpd_touched" = yes ] && [ "$lighttpd_was_running" = yes ]; then
        service lighttpd start >/dev/null 2>&1 || echo "cleanup: could not start lighttpd again" >&2
    fi
    [ -n "${KEEP_WORK:-}" ] || rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*" >&2
    local log
    for log in "$work"/*.log /var/log/lighttpd/error.log; do
        [ -s "$log" ] && { echo "--- $log" >&2; tail -n 30 "$log" >&2; }
    done
    exit 1
}
step() { echo "== $*"; }

# block_after FILE TEXT: the lines of the first ```sh block after the first
# line of FILE that begins with TEXT, as a reader copies them.
block_after() {
    awk -v start="$2" 'index($0, start) == 1 { found = 1; next }
        found && /^```sh$/ { inside = 1; next }
        inside && /^```$/ { exit }
        inside { print }' "$1"
}
# As root, sudo has nothing to do, and an administrator answers apt-get's
# question with yes: the documented commands run word for word, on
# machines without sudo too.
sudo() { "$@"; }
printf 'APT::Get::Assume-Yes "true";\n' >"$work/apt.conf"
export APT_CONFIG=$work/apt.conf
# run_documented FILE LINE: one documented command line, run as it stands
# in this shell (so $! is that of a command it starts in the background),
# its output in documented.log.
run_documented() {
    echo "\$ $2" >>"$work/documented.log"
    eval "$2" >>"$work/documented.log" 2>&1 || fail "the command of $1 failed: $2"
}

# The system's lighttpd serves this test on a loopback address: its
# configuration listens there, on no other address (Debian's lists port 80
# on every IPv4 and IPv6 address), until the test ends.
keep_lighttpd_on_loopback() {
    take_addresses web 1 "$port"
    web=${web[0]}
    cp -p "$lighttpd_main" "$work/lighttpd.conf.orig"
    lighttpd_conf_changed=yes
    sed -i -e "s/^server\.port *= *80\$/server.bind = \"$web\"\nserver.port = $port/" \
        -e '/use-ipv6\.pl/d' "$lighttpd_main"
    grep -qx "server.bind = \"$web\"" "$lighttpd_main" && ! grep -q '"\[::\]' "$lighttpd_main" ||
        fail "cannot keep lighttpd on $web: $lighttpd_main lacks Debian's 'server.port = 80'"
    # So that the README's restart finds it stopped, as on a new machine.
    lighttpd_touched=yes
    service lighttpd stop >>"$work/lighttpd.log" 2>&1 || fail "cannot stop lighttpd"
}

step "the README's commands: build in a clean copy of the tree, install, enable, start lighttpd"
mkdir -p "$work/pkg/src"
git -C "$ROOT" ls-files -z --cached --others --exclude-standard |
    (cd "$ROOT" && tar --null -T - -cf -) | tar -xf - -C "$work/pkg/src"
mapfile -t readme < <(block_after "$ROOT/README.md" "## Building the Debian package")
restart=$(printf '%s\n' "${readme[@]}" | grep -m 1 'service lighttpd restart') ||
    fail "README.md: no 'service lighttpd restart' under 'Building the Debian package'"
export DEB_BUILD_OPTIONS="parallel=$JOBS ${DEB_BUILD_OPTIONS:-}"
installed=yes
cd "$work/pkg/src"
for line in "${readme[@]}"; do
    [ "$line" = "$restart" ] && keep_lighttpd_on_loopback
    run_documented README.md "$line"
done
cd "$ROOT"
debs=()
for pkg in "${PACKAGES[@]}"; do
    deb=$(find "$work/pkg" -maxdepth 1 -name "${pkg}_*.deb")
    [ -n "$deb" ] || fail "no package $pkg was built"
    debs+=("$deb")
done
# The three of a server are what the README installs.
for pkg in ohmsentry-web ohmsentry-tools ohmsentry-recorder lighttpd; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" ||
        fail "the README's commands did not install $pkg"
done
dev_deb=$(find "$work/pkg" -maxdepth 1 -name "libohmsentry-status-dev_*.deb")
apt-get install -y -qq "$dev_deb" >"$work/apt.log" 2>&1 || fail "apt-get install $dev_deb failed"
for pkg in "${PACKAGES[@]}"; do
    dpkg-query -L "$pkg" >>"$work/files"
done

step "lintian"
lintian --fail-on error,warning --display-info "$work"/pkg/*.changes >"$work/lintian.log" 2>&1 ||
    fail "lintian reports errors or warnings"
grep -E '^[EWI]:' "$work/lintian.log" || true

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
# The CGIs' pages name the package's defaults, not a source build's.
for page in status.cgi metrics.cgi; do
    zgrep -qx '\.I /var/lib/ohmsentry/history\.db' "/usr/share/man/man8/$page.8.gz" &&
        zgrep -qx '\.I /etc/ohmsentry/hosts\.conf' "/usr/share/man/man8/$page.8.gz" ||
        fail "$page(8) does not name /var/lib/ohmsentry/history.db and /etc/ohmsentry/hosts.conf"
done
# A C program linked with nothing but the package's pkg-config flags
# fetches a report through the reentrant core: the library needs neither
# the C++ runtime nor libm.
cat >"$work/client.c" <<'C'
#include <ohmsentry/status_core.h>
#include <ohmsentry/status_queries.h>
#include <ohmsentry/status_report.h>
#include <stdio.h>
static struct status_report report;
int main(int argc, char **argv)
{
    char model[64];
    if (argc != 2 || classify_reply("ERR ACCESS-DENIED") != -1)
        return 1;
    status_report_init(&report, argv[1]);
    if (status_fetch(&report, "status", status_deadline_in(5.0)) != STATUS_FETCH_OK) {
        fprintf(stderr, "status_fetch: %s\n", report.error);
        return 1;
    }
    if (report_value(report.text, "MODEL", model, sizeof model) != 1)
        return 1;
    puts(model);
    return 0;
}
C
# shellcheck disable=SC2046
cc -o "$work/client" "$work/client.c" $(pkg-config --cflags --libs ohmsentry-status) ||
    fail "cannot build against libohmsentry-status-dev"
[ "$("$work/client" "$address")" = "SentryPower 1500" ] || fail "the program built against the library misbehaves"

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
[ -L "$web_link" ] || fail "lighty-enable-mod made no $web_link"
# The administrator's edit of a conffile: the simulated UPS on the host list.
printf 'MONITOR %s "package test"\n' "$address" >>/etc/ohmsentry/hosts.conf
# The README's restart started the server, which was not running.
wait_for_port "$web" "$port" ||
    fail "lighttpd does not listen on $web port $port, which is held by $(address_holder "$web" "$port")"
base="http://$web:$port"
# page PATH OUT: the body of base/PATH in OUT; fails unless it is a 200.
page() {
    local status
    status=$(curl -s -o "$2" -w '%{http_code}' "$base/$1") || fail "curl $base/$1 failed"
    [ "$status" = 200 ] || fail "$1 through lighttpd: status $status"
}
page "cgi-bin/gauge.cgi?$query" "$work/served.gif"
cmp -s "$work/served.gif" "$work/direct.gif" || fail "lighttpd serves another image than gauge.cgi writes"
model=$(sed -n 's/^MODEL *: *//p' "$samples/status.txt" | sed 's/ *$//')
page "cgi-bin/status.cgi?host=$address" "$work/page.html"
grep -qF "$model" "$work/page.html" || fail "the status page does not show the model '$model'"
# No recorder yet: live readings, and the page says so.
grep -qF ', live from each UPS host.' "$work/page.html" || fail "the status page does not say it is live"
page cgi-bin/metrics.cgi "$work/metrics.txt"
grep -qx "ups_up{ups=\"$address\"} 1" "$work/metrics.txt" ||
    fail "metrics.cgi does not report the simulated UPS up"
# The same restart while the server runs.
run_documented README.md "$restart"
wait_for_port "$web" "$port" || fail "lighttpd does not listen on $web port $port after a restart"
page cgi-bin/status.cgi "$work/overview.html"

step "the recorder's service, and the recorder started without systemd"
[ -f "$unit" ] || fail "no $unit"
# Enabled as Debian does for daemons (started too, where systemd runs).
[ -L "$unit_link" ] || fail "the service is not enabled: no $unit_link"
getent passwd ohmsentry >/dev/null || fail "no user ohmsentry"
# The unit's command line is the one the document gives.
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
# Where systemd runs, the service runs already: one recorder at a time.
if [ -d /run/systemd/system ]; then systemctl stop ohmsentry-recorder; fi
mapfile -t by_hand < <(block_after "$ROOT/docs/deploying.md" "**Without systemd.**")
recorder=
for line in "${by_hand[@]}"; do
    run_documented docs/deploying.md "$line"
    case $line in
        *"$exec_start &") recorder=$!; pids+=("$recorder") ;;
    esac
done
[ -n "$recorder" ] || fail "docs/deploying.md starts no '$exec_start &' under 'Without systemd'"
# Its first cycle makes the pages answer from the database.
for _ in $(seq 60); do
    page cgi-bin/status.cgi "$work/overview.html"
    grep -qF ', from the recorder.' "$work/overview.html" && break
    kill -0 "$recorder" 2>/dev/null || fail "the recorder stopped"
    sleep 0.5
done
grep -qF ', from the recorder.' "$work/overview.html" || fail "the overview does not say 'from the recorder'"
page "cgi-bin/status.cgi?host=$address" "$work/page.html"
grep -qF ', from the recorder.' "$work/page.html" && grep -qF "$model" "$work/page.html" ||
    fail "the status page of $address does not show the model '$model' from the recorder"
[ "$(stat -c %U:%a "$state")" = ohmsentry:755 ] || fail "$state is not the user's, mode 0755"
[ "$(stat -c %U:%a "$state/history.db")" = ohmsentry:644 ] || fail "the database is not the user's, mode 0644"
# The web server's user reads it.
[ "$(setpriv --reuid=www-data --regid=www-data --clear-groups head -c 15 "$state/history.db")" = "SQLite format 3" ] ||
    fail "www-data cannot read $state/history.db"
kill -TERM "$recorder"
status=0
wait "$recorder" || status=$?
[ "$status" -eq 0 ] || fail "the recorder stopped by SIGTERM with status $status"
for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
wait 2>/dev/null || true
pids=()
service lighttpd stop >>"$work/lighttpd.log" 2>&1 || fail "cannot stop lighttpd"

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
