#!/usr/bin/env bash
# man_pages_cover_help.sh KESTROVA KESTROVA_CLI MAN_DIR
# Every command and option that --help lists is in the man page.
set -euo pipefail
source "$(dirname "$0")/help_options.sh"
gui=$1 cli=$2 man_dir=$3
failures=0

# The man page as plain words: roff's \- is a hyphen, font changes go.
man_text() { sed -E 's/\\-/-/g; s/\\f[BIRP]//g' "$1"; }

expect_in_page() {
    local page=$1 what=$2
    # grep reads to the end (no -q): an early exit would fail the pipe.
    if ! man_text "$page" | grep -E -- "(^|[^[:alnum:]-])${what}([^[:alnum:]-]|\$)" >/dev/null; then
        echo "$(basename "$page") lacks $what" >&2
        failures=$((failures + 1))
    fi
}

for option in $(help_options "$gui"); do
    expect_in_page "$man_dir/kestrova.1" "$option"
done
for option in $(help_options "$cli"); do
    expect_in_page "$man_dir/kestrova-cli.1" "$option"
done
commands=$(cli_commands "$cli")
[ -n "$commands" ] || { echo "kestrova-cli --help names no command" >&2; exit 1; }
for command in $commands; do
    if ! man_text "$man_dir/kestrova-cli.1" | grep -x "\.SS $command" >/dev/null; then
        echo "kestrova-cli.1 has no section for $command" >&2
        failures=$((failures + 1))
    fi
    for option in $(help_options "$cli" "$command"); do
        expect_in_page "$man_dir/kestrova-cli.1" "$option"
    done
done
exit $((failures > 0))
