# Sourced: the options a program's --help lists, one per line.
# help_options PROGRAM [ARG ...]: runs PROGRAM ARG... --help.
help_options() {
    local text
    text=$("$@" --help) || { echo "$* --help failed" >&2; return 1; }
    grep -oE -- '(^|[^[:alnum:]-])--?[[:alpha:]][[:alnum:]-]*' <<<"$text" |
        sed -E 's/^[^-]+//' | sort -u
}

# The commands kestrova-cli --help names, one per line.
cli_commands() {
    "$1" --help | sed -nE 's/^(usage:)? +kestrova-cli ([a-z]+) .*/\2/p' | sort -u
}
