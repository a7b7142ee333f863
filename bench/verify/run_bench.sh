#!/bin/sh
# The whole verification comparison: a farm of simulated proxies on 127.x.y.z,
# the Kestrova engine (driven directly) and xargs + curl over it at thread
# limits 30, 200, 1,000 and 3,000, then the engine at 3,000 probes in flight
# for memory and descriptors per probe (on the same farm, and on one whose
# probes all last until their time-out, so that 3,000 are out at once). Then kestrova-cli check with
# --threads 5000 under an open-file limit of 1,024 over good proxies only,
# refusal_bench: verdicts per second on refusing addresses for kestrova-cli
# and the real main window, and kestrova-cli without any network, and
# outage_bench: the engine at 200 threads over 5,000 proxies while the probe
# page answers 503 for 4 s mid-run, for the whole run, and not at all (three
# rounds; precision, recall, wall time against the run without an outage,
# the engine's direct fetches of the page), and integrity_bench: kestrova-cli
# with and without --integrity over the farm with tampering proxies besides
# (precision and recall of "modified", wall time of each pair). Then
# interception_bench: kestrova-cli over CONNECT proxies in front of an
# https:// page, some of which intercept TLS (precision and recall of tls
# "intercepted").
#
#   bench/verify/run_bench.sh [--quick] [--build DIR] [--farm-check] [verify_bench options]
#
#   --quick       500 proxies instead of 5,000 and 10,000 refusing rows
#                 instead of 100,000
#   kestrova-cli check runs beside the engine when the build holds it.
#   --build DIR   the build directory holding bench/verify/verify_bench
#                 (default: $KESTROVA_BUILD, else ../build-bench beside the sources)
#   --farm-check  also run the engine at 200 threads against farms with 1 and 8
#                 server threads, to show whether the farm limits the figures
# Any other options go to verify_bench (see verify_bench --help).
set -eu

here=$(cd "$(dirname "$0")" && pwd)
build=${KESTROVA_BUILD:-$(cd "$here/../../.." && pwd)/build-bench}
count=5000
refusing=100000
farm_check=no
while [ $# -gt 0 ]; do
    case "$1" in
    --quick) count=500; refusing=10000; shift ;;
    --build) build=$2; shift 2 ;;
    --farm-check) farm_check=yes; shift ;;
    *) break ;;
    esac
done

bench="$build/bench/verify/verify_bench"
if [ ! -x "$bench" ]; then
    echo "no $bench: build it with cmake --build $build --target verify_bench" >&2
    exit 1
fi
if ! command -v curl >/dev/null 2>&1; then
    echo "curl is not installed: the xargs + curl baseline needs it (apt-get install curl)" >&2
    exit 1
fi

cli="$build/src/cli/kestrova-cli"
with_cli=""
[ -x "$cli" ] && with_cli="--cli $cli"

echo "== $(date -u '+%Y-%m-%d %H:%M:%S UTC'), uptime: $(uptime)"
# shellcheck disable=SC2086 # $with_cli is two words or none
"$bench" --count "$count" --threads 30,200,1000,3000 --in-flight 3000 --timeout-ms 2000 $with_cli "$@"

# Probes that last (5 s time-outs), so that 3,000 are in flight at once.
echo
echo "== memory and descriptors with 3,000 probes in flight; uptime: $(uptime)"
"$bench" --count 4000 --mix blackhole=1,drip=1 --timeout-ms 5000 --threads none \
    --in-flight 3000 --no-baseline "$@"

if [ -x "$cli" ] && command -v prlimit >/dev/null 2>&1; then
    echo
    echo "== kestrova-cli at --threads 5000 under ulimit -n 1024, good proxies only; uptime: $(uptime)"
    "$bench" --count "$count" --mix good=1 --threads 5000 --in-flight 0 --no-engine \
        --no-baseline --cli "$cli" --cli-nofile 1024
fi

refusal="$build/bench/verify/refusal_bench"
if [ -x "$refusal" ] && [ -x "$cli" ]; then
    echo
    echo "== refusing addresses and no network; uptime: $(uptime)"
    "$refusal" --cli "$cli" --count "$refusing" --threads 1000
fi

outage="$build/bench/verify/outage_bench"
if [ -x "$outage" ]; then
    echo
    echo "== the probe page down for a stretch of the run; uptime: $(uptime)"
    "$outage" --count "$count" --threads 200 --rounds 3
fi

integrity="$build/bench/verify/integrity_bench"
if [ -x "$integrity" ] && [ -x "$cli" ]; then
    echo
    echo "== kestrova-cli with and without --integrity, tampering proxies in the farm; uptime: $(uptime)"
    "$integrity" --cli "$cli" --count "$count" --threads 200 --rounds 5
fi

interception="$build/bench/verify/interception_bench"
if [ -x "$interception" ] && [ -x "$cli" ]; then
    echo
    echo "== proxies that intercept TLS; uptime: $(uptime)"
    "$interception" --cli "$cli" --count 400 --threads 50
fi

if [ "$farm_check" = yes ]; then
    for loops in 1 8; do
        echo
        echo "== farm check: engine at 200 threads, farm with $loops server thread(s); uptime: $(uptime)"
        "$bench" --count "$count" --threads 200 --in-flight 0 --no-baseline --loops "$loops" "$@"
    done
fi
echo "== done; uptime: $(uptime)"
