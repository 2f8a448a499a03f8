#!/usr/bin/env bash
# Installs the build with DESTDIR into scratch roots and runs what was
# installed: the CGI programs, the tools with their samples, the recorder's
# unit and user, the manual pages, and a C program built against the
# library through its pkg-config file under /opt/ohmsentry, a prefix the
# compiler does not search.  The sample host list must become hosts.conf
# only where none exists.
#   install_test.sh BUILD_DIR GAUGE_CGI CGIBINDIR BINDIR CONFDIR SAMPLE_HOSTS CFLAGS
#                   DATADIR MANDIR TOOL_PAGES(0 or 1) SBINDIR UNITDIR SYSUSERSDIR
#                   FULL_SBINDIR (the configured one, which the unit names)
set -euo pipefail
build=$1 built_gauge=$2 cgibindir=$3 bindir=$4 confdir=$5 sample_hosts=$6 cflags=$7
datadir=$8 mandir=$9 tool_pages=${10} sbindir=${11} unitdir=${12} sysusersdir=${13} full_sbindir=${14}
source "$(dirname "$0")/lib.sh"

# under ROOT DIR: where the installation under ROOT keeps DIR (relative
# ones lie under the prefix /usr).
under() { case $2 in /*) echo "$1$2" ;; *) echo "$1/usr/$2" ;; esac; }
# install_into ROOT [PREFIX]
install_into() { DESTDIR=$1 cmake --install "$build" --prefix "${2:-/usr}" >"$WORK/install.log"; }

fresh=$WORK/fresh kept=$WORK/kept
install_into "$fresh"
cgi=$(under "$fresh" "$cgibindir")
bin=$(under "$fresh" "$bindir")
etc=$(under "$fresh" "$confdir")
for f in "$cgi/gauge.cgi" "$cgi/status.cgi" "$bin/ohmsentry-status" "$bin/ohmsentry-simulator"; do
    [ -x "$f" ] || fail "not installed: $f"
done
cmp -s "$etc/hosts.conf" "$sample_hosts" || fail "hosts.conf is not the sample"
# The recorder with its service: the unit runs the installed program as
# the user its sysusers.d file makes.
[ -x "$(under "$fresh" "$sbindir")/ohmsentry-recorder" ] || fail "not installed: ohmsentry-recorder"
unit=$(under "$fresh" "$unitdir")/ohmsentry-recorder.service
[ -f "$unit" ] || fail "the recorder's unit is not installed: $unit"
grep -qx "ExecStart=$full_sbindir/ohmsentry-recorder" "$unit" ||
    fail "$unit does not run $full_sbindir/ohmsentry-recorder"
grep -qx 'User=ohmsentry' "$unit" || fail "$unit does not run as ohmsentry"
grep -q '^u ohmsentry ' "$(under "$fresh" "$sysusersdir")/ohmsentry.conf" ||
    fail "the recorder's sysusers.d file is not installed"
samples=$(under "$fresh" "$datadir")/ohmsentry
for f in "$samples/status.txt" "$samples/events.txt"; do
    [ -f "$f" ] || fail "sample not installed: $f"
done
man=$(under "$fresh" "$mandir")
pages=("$man/man8/gauge.cgi.8" "$man/man8/status.cgi.8")
[ "$tool_pages" = 1 ] && pages+=("$man/man1/ohmsentry-status.1" "$man/man1/ohmsentry-simulator.1"
                                  "$man/man8/ohmsentry-recorder.8")
for page in "${pages[@]}"; do
    [ -s "$page" ] || fail "manual page not installed: $page"
    # Formatted with groff's warnings on, a page must give none.
    warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null) ||
        fail "man cannot format $page"
    [ -z "$warnings" ] || fail "$page: $warnings"
done

# exit_statuses_of_help TOOL / exit_statuses_of_page PAGE: the exit statuses
# the tool's --help lists, and those of the page's EXIT STATUS section, one
# a line.  help2man would file the list of --help under another section;
# the page's .h2m include gives it a section of its own, which must list
# the same statuses.
exit_statuses_of_help() {
    "$1" --help | sed -n '/^Exit status:$/,$s/^  \([0-9][0-9]*\)  .*/\1/p'
}
exit_statuses_of_page() {
    sed -n '/^\.SH "EXIT STATUS"$/,/^\.SH /s/^\.B \([0-9][0-9]*\)$/\1/p' "$1"
}
if [ "$tool_pages" = 1 ]; then
    # The built programs answer --help as the installed ones do.
    for tool_page in "$build/bin/ohmsentry-status:$man/man1/ohmsentry-status.1" \
                     "$build/bin/ohmsentry-simulator:$man/man1/ohmsentry-simulator.1" \
                     "$build/bin/ohmsentry-recorder:$man/man8/ohmsentry-recorder.8"; do
        tool=${tool_page%%:*} page=${tool_page#*:}
        ! grep -qi '^\.SS "Exit status' "$page" || fail "$page: the exit statuses are a subsection"
        want=$(exit_statuses_of_help "$tool")
        [ -n "$want" ] || fail "$tool --help lists no exit status"
        [ "$(exit_statuses_of_page "$page")" = "$want" ] ||
            fail "$page: EXIT STATUS does not list the statuses of --help ($(echo $want))"
    done
fi
# The package's lighttpd snippet is the module ohmsentry-web.
! grep -ohE 'lighty-enable-mod +[a-z][^ ]*' "${pages[@]}" | grep -vx 'lighty-enable-mod ohmsentry-web' ||
    fail "a manual page enables a lighttpd module other than ohmsentry-web"

# An administrator's host list survives installing again, here or over it.
mkdir -p "$(under "$kept" "$confdir")"
echo "MONITOR kept.example" >"$(under "$kept" "$confdir")/hosts.conf"
install_into "$kept"
[ "$(cat "$(under "$kept" "$confdir")/hosts.conf")" = "MONITOR kept.example" ] ||
    fail "install replaced an existing hosts.conf"
echo "MONITOR edited.example" >"$etc/hosts.conf"
install_into "$fresh"
[ "$(cat "$etc/hosts.conf")" = "MONITOR edited.example" ] || fail "reinstall replaced hosts.conf"

# The installed gauge program answers as the built one does.
for query in 'display=battcap&value=64.5&value2=20' 'display=nonsense'; do
    cmp -s <(QUERY_STRING=$query "$cgi/gauge.cgi") <(QUERY_STRING=$query "$built_gauge") ||
        fail "installed gauge.cgi answers '$query' differently"
done

# The installed simulator, client tool and status page work together.
take_addresses ups 1
address=${ups[0]}
start_simulator "$bin/ohmsentry-simulator" "$address" \
    --status "$samples/status.txt" --events "$samples/events.txt"
[ "$("$bin/ohmsentry-status" -H "$address" model)" = "SentryPower 1500" ] ||
    fail "installed ohmsentry-status does not read the model"
mkdir -p "$WORK/conf"
echo "MONITOR $address" >"$WORK/conf/hosts.conf"
env -i QUERY_STRING="host=$address" OHMSENTRY_CONFDIR="$WORK/conf" "$cgi/status.cgi" >"$WORK/page"
grep -q '<td>MODEL<span class="plain"> — model name</span></td><td>SentryPower 1500</td>' "$WORK/page" || fail "installed status.cgi: no model"

# A C program built against the installed headers and library, including
# them as the README does, from an install under /opt/ohmsentry.  It links
# with the C compiler and nothing but the library's pkg-config flags, so the
# library must need neither the C++ runtime nor libm; and it fetches a
# report from the simulator through the reentrant core the header
# recommends.
opt=$WORK/opt
install_into "$opt" /opt/ohmsentry
cat >"$WORK/client.c" <<'EOF'
#include <ohmsentry/host_list.h>
#include <ohmsentry/status_core.h>
#include <ohmsentry/status_queries.h>
#include <ohmsentry/status_report.h>
#include <ohmsentry/status_transport.h>
#include <stdio.h>
static struct status_report report;
int main(int argc, char **argv)
{
    struct host_entry entry;
    char text[64];
    if (argc != 2 || classify_reply("ERR ACCESS-DENIED") != -1 || status_error_code != STATUS_ERR_ACCESS_DENIED)
        return 1;
    if (read_host_list("/nonexistent", &entry, 1, text, sizeof text) != -1 ||
        report_value("LINEV    : 229.6 Volts\n", "LINEV", text, sizeof text) != 1)
        return 1;
    status_report_init(&report, argv[1]);
    if (status_fetch(&report, "status", status_deadline_in(5.0)) != STATUS_FETCH_OK) {
        fprintf(stderr, "status_fetch: %s\n", report.error);
        return 1;
    }
    if (report_value(report.text, "MODEL", text, sizeof text) != 1)
        return 1;
    printf("%d %s\n", STATUS_PORT, text);
    return 0;
}
EOF
pc=$(find "$opt" -name ohmsentry-status.pc | head -n 1)
[ -n "$pc" ] || fail "no pkg-config file installed"
export PKG_CONFIG_PATH=${pc%/*} PKG_CONFIG_SYSROOT_DIR=$opt
# shellcheck disable=SC2046,SC2086
cc $cflags -o "$WORK/client" "$WORK/client.c" $(pkg-config --cflags --libs ohmsentry-status) ||
    fail "cannot build against the library installed under /opt/ohmsentry"
[ "$("$WORK/client" "$address")" = "7000 SentryPower 1500" ] || fail "the C client misbehaves"
echo "ok"
