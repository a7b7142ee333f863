#!/usr/bin/env bash
# install_layout.sh BUILD_DIR VERSION APP_ID
# cmake --install into a temporary prefix puts every file where a Linux desktop
# looks for it, and the installed programs report the project's version.
set -euo pipefail
build=$1 version=$2 id=$3
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null

failures=0
fail() { echo "$*" >&2; failures=$((failures + 1)); }
expect_file() { [ -f "$prefix/$1" ] && [ -s "$prefix/$1" ] || fail "missing or empty: $1"; }

for program in kestrova kestrova-cli; do
    [ -x "$prefix/bin/$program" ] || fail "not an executable: bin/$program"
done
expect_file "share/applications/$id.desktop"
expect_file "share/metainfo/$id.metainfo.xml"
expect_file "share/icons/hicolor/scalable/apps/$id.svg"
expect_file share/man/man1/kestrova.1.gz
expect_file share/man/man1/kestrova-cli.1.gz
expect_file share/bash-completion/completions/kestrova-cli
expect_file share/doc/kestrova/copyright
expect_file share/doc/kestrova/changelog.gz
expect_file share/doc/kestrova/examples/kestrova-pool.service
# The unit names the programs where the configured prefix puts them.
grep -qx "ExecStart=/.*/bin/kestrova-cli pool check --loop .*" \
    "$prefix/share/doc/kestrova/examples/kestrova-pool.service" ||
    fail "the pool's service example does not start kestrova-cli pool check --loop"

# Each PNG is as large as the folder it is in says (width and height from IHDR).
for size in 16 24 32 48 64 128 256 512; do
    png="share/icons/hicolor/${size}x${size}/apps/$id.png"
    if [ ! -f "$prefix/$png" ]; then
        fail "missing: $png"
        continue
    fi
    read -r width height < <(od -An -tu1 -j16 -N8 "$prefix/$png" |
        awk '{ print $1*16777216 + $2*65536 + $3*256 + $4, $5*16777216 + $6*65536 + $7*256 + $8 }')
    [ "$width $height" = "$size $size" ] || fail "$png is ${width}x$height"
done
grep -q '<svg' "$prefix/share/icons/hicolor/scalable/apps/$id.svg" || fail "the SVG icon is no SVG"

grep -qx "Icon=$id" "$prefix/share/applications/$id.desktop" || fail "the desktop entry names another icon"
grep -q "<release version=\"$version\"" "$prefix/share/metainfo/$id.metainfo.xml" ||
    fail "the metainfo lacks release $version"
zcat "$prefix/share/man/man1/kestrova-cli.1.gz" | grep "Kestrova $version" >/dev/null ||
    fail "the man page is not of version $version"

# Without a display: --version is answered before any window system is touched.
[ "$(env -u DISPLAY -u WAYLAND_DISPLAY "$prefix/bin/kestrova" --version)" = "kestrova $version" ] ||
    fail "kestrova --version does not print $version"
[ "$("$prefix/bin/kestrova-cli" --version)" = "kestrova-cli $version" ] ||
    fail "kestrova-cli --version does not print $version"
exit $((failures > 0))
