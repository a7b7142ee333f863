#!/usr/bin/env bash
# validate.sh desktop FILE | metainfo FILE | deb FILE
# Runs the distribution's own checker on a desktop entry, AppStream metadata or
# the built package; skipped (77) when the checker or the package is missing.
set -euo pipefail
kind=$1 file=$2
need() { command -v "$1" >/dev/null || { echo "$1 is not installed"; exit 77; }; }
case $kind in
    desktop)
        need desktop-file-validate
        output=$(desktop-file-validate "$file")
        echo "$output"
        # Hints are advice; warnings and errors are not.
        ! grep -qE ': (warning|error):' <<<"$output"
        ;;
    metainfo)
        need appstreamcli
        appstreamcli validate --no-net --explain "$file"
        ;;
    deb)
        need lintian
        [ -f "$file" ] || { echo "no package built yet (cmake --build BUILD --target package)"; exit 77; }
        lintian --fail-on error --tag-display-limit 0 "$file"
        ;;
    *)
        echo "usage: validate.sh desktop|metainfo|deb FILE" >&2
        exit 2
        ;;
esac
