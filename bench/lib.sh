# Shared by the page benchmarks: their one option, the build they measure,
# a scratch directory and the programs they start in the background, both
# gone on every way out, and the median of their timings.
# shellcheck shell=bash
# shellcheck disable=SC2034 # cgi, metrics and runs are the scripts' to use

source "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib.sh"

# The build with the programs measured, and the two CGIs in it.
dir="$ROOT/build-bench"
cgi="$dir/cgi-bin/status.cgi"
metrics="$dir/cgi-bin/metrics.cgi"

# The background programs go into pids; stop ends them and removes $work.
work=$(mktemp -d)
pids=()
stop() {
    local pid
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap stop EXIT

# read_runs USAGE DEFAULT [ARGUMENTS...]: runs is N from "--runs N" among
# the script's ARGUMENTS, else DEFAULT; anything else prints USAGE and ends
# the script with status 2.
read_runs() {
    local usage=$1
    runs=$2
    shift 2
    case "${1:-}" in
        --runs) runs=${2:?--runs needs a number} ;;
        "") ;;
        *) echo "usage: $usage" >&2; exit 2 ;;
    esac
}

# bench_build TARGET...: the release build in $dir, without the tests.
bench_build() {
    configure "$dir" -DOHMSENTRY_BUILD_TESTS=OFF
    build "$dir" "$@" >/dev/null
}

# median: the middle one of the numbers on standard input, one a line (the
# upper middle of an even count).
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
