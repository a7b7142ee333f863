#!/usr/bin/env bash
# screenshot_script.sh SOURCE_DIR BUILD_DIR WEBENGINE(ON|OFF)
# scripts/screenshot as the README gives it. With the program built it takes
# the picture at once, builds nothing, and writes none of the web engine's
# start-up chatter (which KESTROVA_WEBENGINE_LOG brings back); in a clean
# build folder it configures that folder and builds kestrova-screenshot alone.
# A stand-in cmake on PATH records the calls and "builds" by copying the
# program already built, so no test builds the project twice.
set -euo pipefail
src=$1 build=$2 webengine=$3
command -v xvfb-run >/dev/null || { echo "xvfb-run is not installed"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
cat >"$work/bin/cmake" <<EOF
#!/bin/sh
echo "\$*" >>"$work/cmake-calls"
if [ "\$1" = --build ]; then
    mkdir -p "\$2/src/shell" && cp "$build/src/shell/kestrova-screenshot" "\$2/src/shell/"
fi
EOF
chmod +x "$work/bin/cmake"
chatter='Sandboxing disabled|WebEngineContext used before|qt\.webengine|No suitable graphics backend'
fail() { echo "FAIL: $*"; exit 1; }
is_png() { [ "$(head -c 8 "$1" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ]; }

echo "== built: the program runs where it is"
PATH="$work/bin:$PATH" KESTROVA_BUILD_DIR="$build" \
    "$src/scripts/screenshot" "$work/built.png" 2>"$work/stderr"
is_png "$work/built.png" || fail "no picture"
[ ! -e "$work/cmake-calls" ] || fail "it built: $(cat "$work/cmake-calls")"
if grep -E "$chatter" "$work/stderr"; then fail "web-engine chatter on standard error"; fi

if [ "$webengine" = ON ]; then
    echo "== KESTROVA_WEBENGINE_LOG brings the chatter back"
    PATH="$work/bin:$PATH" KESTROVA_BUILD_DIR="$build" KESTROVA_WEBENGINE_LOG=1 \
        "$src/scripts/screenshot" "$work/logged.png" 2>"$work/stderr"
    grep -qE "$chatter" "$work/stderr" || fail "no web-engine log with KESTROVA_WEBENGINE_LOG"
fi

echo "== a clean build folder: configured, and the one program built"
PATH="$work/bin:$PATH" KESTROVA_BUILD_DIR="$work/clean" \
    "$src/scripts/screenshot" "$work/clean.png" 2>"$work/stderr"
is_png "$work/clean.png" || fail "no picture from the clean folder"
cat "$work/cmake-calls"
grep -q -- "-S $src -B $work/clean" "$work/cmake-calls" || fail "not configured"
grep -qx -- "--build $work/clean --target kestrova-screenshot" "$work/cmake-calls" ||
    fail "not built alone"
echo "passed"
