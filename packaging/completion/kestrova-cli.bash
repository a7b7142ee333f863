# bash completion for kestrova-cli

_kestrova_cli() {
    local cur prev words cword
    _init_completion -s || return

    local command="" i
    for ((i = 1; i < cword; i++)); do
        case ${words[i]} in
            check | harvest | pe) command=${words[i]}; break ;;
        esac
    done

    case $command in
        "")
            COMPREPLY=($(compgen -W 'check harvest pe --help --version' -- "$cur"))
            ;;
        check)
            case $prev in
                --threads | --timeout | --probe-url | --marker) return ;;
                --format) COMPREPLY=($(compgen -W 'txt tsv json' -- "$cur")); return ;;
                --sort) COMPREPLY=($(compgen -W 'input latency' -- "$cur")); return ;;
                --output) _filedir; return ;;
            esac
            [[ ${was_split-} ]] && return
            if [[ $cur == -* ]]; then
                COMPREPLY=($(compgen -W '--threads --timeout --probe-url --marker --format
                    --sort --output --quiet --help' -- "$cur"))
                [[ ${COMPREPLY-} == *= ]] && compopt -o nospace
            else
                _filedir
            fi
            ;;
        harvest)
            case $prev in
                --pattern) return ;;
                --sources) _filedir; return ;;
            esac
            [[ ${was_split-} ]] && return
            if [[ $cur == -* ]]; then
                COMPREPLY=($(compgen -W '--pattern --sources --unique --help' -- "$cur"))
            fi
            ;;
        pe)
            # The image first; exports and words after it are the user's.
            if ((cword == i + 1)); then
                if [[ $cur == -* ]]; then
                    COMPREPLY=($(compgen -W '--help' -- "$cur"))
                else
                    _filedir '@(dll|DLL)'
                fi
            fi
            ;;
    esac
} &&
    complete -F _kestrova_cli kestrova-cli
