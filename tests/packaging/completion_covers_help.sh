#!/usr/bin/env bash
# completion_covers_help.sh KESTROVA_CLI COMPLETION_FILE
# Completing "kestrova-cli " offers every command, and "kestrova-cli COMMAND -"
# every option of that command's --help.
set -euo pipefail
source "$(dirname "$0")/help_options.sh"
cli=$1 completion=$2
bash_completion=/usr/share/bash-completion/bash_completion
[ -r "$bash_completion" ] || { echo "bash-completion is not installed"; exit 77; }
source "$bash_completion"
source "$completion"

# The words offered for LINE (completing its last word), one per line.
offered() {
    local COMP_LINE=$1 COMP_POINT=${#1} COMP_WORDS COMP_CWORD COMPREPLY=()
    read -ra COMP_WORDS <<<"$COMP_LINE"
    [[ $COMP_LINE == *" " ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    _kestrova_cli kestrova-cli "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    printf '%s\n' "${COMPREPLY[@]}" | sort -u
}

failures=0
expect_offered() {
    local line=$1 wanted=$2
    local missing
    missing=$(comm -23 <(sort -u <<<"$wanted") <(offered "$line"))
    if [ -n "$missing" ]; then
        echo "\"$line\" does not offer:" $missing >&2
        failures=$((failures + 1))
    fi
}

commands=$(cli_commands "$cli")
# The options of kestrova-cli itself are on its usage line without a command.
top_options=$("$cli" --help | grep -E '^ *kestrova-cli -' | grep -oE -- '--[a-z-]+')
expect_offered "kestrova-cli " "$commands"$'\n'"$top_options"
for command in $commands; do
    expect_offered "kestrova-cli $command -" "$(help_options "$cli" "$command" | grep -- '^--')"
done
exit $((failures > 0))
