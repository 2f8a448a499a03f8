#!/usr/bin/env bash
# Measures whole gauge requests, exec to exit, for the static gauge.cgi, a
# build of it linked against the shared libgd (as distributions link it) and
# the floor program, side by side.
#   bench/run.sh                          prints the results
#   bench/run.sh --write docs/performance.md
#                                         also puts them into that page, between
#                                         its results markers
set -euo pipefail
source "$(dirname "$0")/../scripts/lib.sh"

page=""
case "${1:-}" in
    --write) page=${2:?usage: bench/run.sh [--write PAGE]} ;;
    "") ;;
    *) echo "usage: bench/run.sh [--write PAGE]" >&2; exit 2 ;;
esac

# Readings a status page sends for a healthy UPS, one query per gauge.
QUERIES=(
    "host=127.0.0.1&display=upsload&value=42.5"
    "host=127.0.0.1&display=battcap&value=64.5&value2=20"
    "host=127.0.0.1&display=battvolt&value=27.1&value2=24"
    "host=127.0.0.1&display=utility&value=230.2&value2=208&value3=253"
    "host=127.0.0.1&display=outputv&value=229.8"
    "host=127.0.0.1&display=runtime&value=34.5&value2=5"
)
RUNS=${BENCH_RUNS:-300}

ensure_packages cmake g++ make pkg-config libgd-dev libbenchmark-dev valgrind time
dir="$ROOT/build-bench"
shared_dir="$ROOT/build-bench-shared"
configure "$dir" -DOHMSENTRY_BUILD_TESTS=OFF -DOHMSENTRY_CGI_LINK=static
build "$dir" gauge.cgi floor.cgi interleave gauge_bench >/dev/null
configure "$shared_dir" -DOHMSENTRY_BUILD_TESTS=OFF -DOHMSENTRY_CGI_LINK=shared
build "$shared_dir" gauge.cgi >/dev/null
static="$dir/cgi-bin/gauge.cgi"
dynamic="$shared_dir/cgi-bin/gauge.cgi"
floor="$dir/bench/floor.cgi"
interleave="$dir/bench/interleave"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

linkage() { readelf -l "$1" | grep -q INTERP && echo dynamic || echo static; }

# instructions QUERY PROGRAM: callgrind's total, dynamic loader included
instructions() {
    QUERY_STRING=$1 valgrind --tool=callgrind --callgrind-out-file=/dev/null "$2" 2>&1 >/dev/null |
        sed -n 's/.*Collected : //p'
}

# peak_kib QUERY PROGRAM: the largest peak resident size of five runs
peak_kib() {
    for _ in 1 2 3 4 5; do
        QUERY_STRING=$1 /usr/bin/time -f %M "$2" 2>&1 >/dev/null
    done | sort -n | tail -1
}

# medians_us QUERY: median wall times of static, dynamic and floor, one line,
# from runs taken in turn (static, dynamic, floor, static, ...), so that the
# machine's drift cannot favour one of them.
medians_us() {
    QUERY_STRING=$1 "$interleave" 30 "$RUNS" "$static" "$dynamic" "$floor"
}

# One tab-separated line per gauge: name, then instructions, wall and peak for
# static, dynamic and floor.
measure() {
    local q name
    for q in "${QUERIES[@]}"; do
        name=${q#*display=}
        printf '%s' "${name%%&*}"
        printf '\t%s' "$(instructions "$q" "$static")" "$(instructions "$q" "$dynamic")" \
            "$(instructions "$q" "$floor")"
        printf '\t%s' "$(medians_us "$q")"
        printf '\t%s' "$(peak_kib "$q" "$static")" "$(peak_kib "$q" "$dynamic")" \
            "$(peak_kib "$q" "$floor")"
        printf '\n'
    done
}

tables() {
    awk -F'\t' '
    function m(n) { return n >= 1e6 ? sprintf("%.2f M", n / 1e6) : sprintf("%.1f k", n / 1e3) }
    function ok(c) { if (!c) missed++; return c ? "yes" : "**no**" }
    { for (i = 1; i <= NF; i++) v[NR, i] = $i }
    END {
        print "Instructions of the whole process (callgrind, dynamic loader included):\n"
        print "| gauge | static | dynamic | floor | static / floor | dynamic / floor | static ≤ 4.0 M |"
        print "|---|--:|--:|--:|--:|--:|:-:|"
        for (r = 1; r <= NR; r++)
            printf "| %s | %s | %s | %s | %.0f× | %.0f× | %s |\n", v[r,1], m(v[r,2]), m(v[r,3]),
                m(v[r,4]), v[r,2] / v[r,4], v[r,3] / v[r,4], ok(v[r,2] <= 4e6)
        print "\nMedian wall time (interleaved runs, µs):\n"
        print "| gauge | static | dynamic | floor | static / floor | dynamic / floor | static ≤ 2.5 × floor |"
        print "|---|--:|--:|--:|--:|--:|:-:|"
        for (r = 1; r <= NR; r++)
            printf "| %s | %d | %d | %d | %.2f× | %.2f× | %s |\n", v[r,1], v[r,5], v[r,6], v[r,7],
                v[r,5] / v[r,7], v[r,6] / v[r,7], ok(v[r,5] <= 2.5 * v[r,7])
        print "\nPeak resident size (KiB):\n"
        print "| gauge | static | dynamic | floor | static − floor | dynamic − floor | static ≤ floor + 2048 |"
        print "|---|--:|--:|--:|--:|--:|:-:|"
        for (r = 1; r <= NR; r++)
            printf "| %s | %d | %d | %d | %+d | %+d | %s |\n", v[r,1], v[r,8], v[r,9], v[r,10],
                v[r,8] - v[r,10], v[r,9] - v[r,10], ok(v[r,8] <= v[r,10] + 2048)
        printf "\nTargets missed: %d.\n", missed
    }'
}

report() {
    echo "Measured $(date -u +%F) on $(nproc) × $(sed -n 's/^model name\s*: //p' /proc/cpuinfo | head -1)," \
        "$(uname -sr), g++ $(g++ -dumpfullversion), libgd $(pkg-config --modversion gdlib);" \
        "gauge.cgi linked $(linkage "$static"), the floor $(linkage "$floor"); wall medians of $RUNS runs each, taken in turn."
    echo
    measure | tables
}

# Replaces what lies between the markers; the rest of the page is left as written.
write_page() {
    local begin="<!-- results of bench/run.sh -->" end="<!-- end of results -->"
    if ! grep -qF "$begin" "$1" 2>/dev/null; then
        printf '# Performance\n\n%s\n%s\n' "$begin" "$end" >>"$1"
    fi
    awk -v begin="$begin" -v end="$end" -v results="$2" '
        $0 == begin { print; print results; skip = 1; next }
        $0 == end { skip = 0 }
        !skip' "$1" >"$work/page"
    cp "$work/page" "$1"
}

results=$(report)
printf '%s\n' "$results"
if [ -n "$page" ]; then
    write_page "$page" "$results"
fi
