#!/bin/sh
# The cost of --geoip: lookups per second on one core (geo_bench) against
# databases of a realistic size written by make_bench_databases.pl (kept in
# the build folder after the first run), then the wall time of kestrova-cli
# check over the proxy farm with --geoip (both files) against the same check
# without it, run by run in turn, A B A B ..., medians and their ratio.
#
#   bench/geo/run_geo_bench.sh [--build DIR] [--count N] [--rounds R] [--threads T]
#
#   --build DIR   the build folder (default: $KESTROVA_BUILD, else build/
#                 beside the sources)
#   --count N     proxies in the farm, all good (default 5000)
#   --rounds R    runs of each check (default 7)
#   --threads T   kestrova-cli check --threads (default 200)
set -eu

here=$(cd "$(dirname "$0")" && pwd)
build=${KESTROVA_BUILD:-$(cd "$here/../.." && pwd)/build}
count=5000
rounds=7
threads=200
while [ $# -gt 0 ]; do
    case "$1" in
    --build) build=$2; shift 2 ;;
    --count) count=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --threads) threads=$2; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
    esac
done

bench="$build/bench/geo/geo_bench"
farm="$build/bench/verify/proxy_farm"
cli="$build/src/cli/kestrova-cli"
for program in "$bench" "$farm" "$cli"; do
    if [ ! -x "$program" ]; then
        echo "no $program: build geo_bench, proxy_farm and kestrova-cli in $build" >&2
        exit 1
    fi
done

data="$build/bench/geo/data"
mkdir -p "$data"
if [ ! -s "$data/bench-country.mmdb" ] || [ ! -s "$data/bench-asn.mmdb" ]; then
    echo "== writing the benchmark databases (a minute or two)"
    perl "$here/make_bench_databases.pl" "$data"
fi
country="$data/bench-country.mmdb"
asn="$data/bench-asn.mmdb"

echo "== $(date -u '+%Y-%m-%d %H:%M:%S UTC'), uptime: $(uptime)"
"$bench" --country "$country" --asn "$asn"

work=$(mktemp -d)
farm_pid=""
cleanup() {
    [ -n "$farm_pid" ] && kill "$farm_pid" 2>/dev/null && wait "$farm_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT INT TERM

"$farm" --truth "$work/truth" --count "$count" --mix good=1 >"$work/farm.out" 2>&1 &
farm_pid=$!
tries=0
until grep -q 'proxy_farm: ready' "$work/farm.out" 2>/dev/null; do
    tries=$((tries + 1))
    if [ "$tries" -gt 600 ] || ! kill -0 "$farm_pid" 2>/dev/null; then
        echo "the proxy farm did not start:" >&2
        cat "$work/farm.out" >&2
        exit 1
    fi
    sleep 0.1
done
probe_url=$(sed -n 's/^# probe_url\t//p' "$work/truth")
grep -v '^#' "$work/truth" | cut -f1 >"$work/list"

now() { date +%s.%N; }
# Wall seconds of one check, its tsv kept for the sanity check below.
timed_check() {
    out=$1
    shift
    start=$(now)
    "$cli" check --quiet --format tsv --threads "$threads" --probe-url "$probe_url" "$@" \
        "$work/list" >"$out"
    end=$(now)
    echo "$start $end" | awk '{ printf "%.3f\n", $2 - $1 }'
}

echo
echo "== kestrova-cli check over $count good proxies at --threads $threads, $rounds runs each," \
    "with --geoip (A) and without (B) in turn; uptime: $(uptime)"
timed_check "$work/warm.tsv" >/dev/null
: >"$work/a" && : >"$work/b" && : >"$work/ratio"
round=1
while [ "$round" -le "$rounds" ]; do
    a=$(timed_check "$work/with.tsv" --geoip "$country" --geoip "$asn")
    b=$(timed_check "$work/without.tsv")
    echo "$a" >>"$work/a"
    echo "$b" >>"$work/b"
    echo "$a $b" | awk '{ printf "%.4f\n", $1 / $2 }' >>"$work/ratio"
    echo "run $round: with --geoip ${a} s, without ${b} s"
    round=$((round + 1))
done
median() { sort -n "$1" | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
echo "median wall: with --geoip $(median "$work/a") s, without $(median "$work/b") s;" \
    "median ratio of pairs A/B $(median "$work/ratio") (min $(sort -n "$work/ratio" | head -n1)," \
    "max $(sort -n "$work/ratio" | tail -n1))"
usable=$(grep -c "	usable	" "$work/with.tsv" || true)
located=$(awk -F'\t' '$2 == "usable" && $11 != "" && $12 != ""' "$work/with.tsv" | wc -l)
echo "last run with --geoip: $usable usable, $located of them with a country and an asn"
echo "== done; uptime: $(uptime)"
