# bash completion for kestrova-cli

_kestrova_cli() {
    local cur prev words cword
    _init_completion -s || return

    local command="" i
    for ((i = 1; i < cword; i++)); do
        case ${words[i]} in
            check | harvest | judge | pe) command=${words[i]}; break ;;
        esac
    done

    case $command in
        "")
            COMPREPLY=($(compgen -W 'check harvest judge pe --help --version' -- "$cur"))
            ;;
        check)
            case $prev in
                --threads | -t | --timeout | --probe-url | --marker | --judge) return ;;
                --format | -f) COMPREPLY=($(compgen -W 'txt tsv json jsonl' -- "$cur")); return ;;
                --protocol)
                    COMPREPLY=($(compgen -W 'http https socks4 socks4a socks5 socks5h auto' \
                        -- "$cur"))
                    return
                    ;;
                --min-anonymity) COMPREPLY=($(compgen -W 'anonymous elite' -- "$cur")); return ;;
                --sort) COMPREPLY=($(compgen -W 'input latency' -- "$cur")); return ;;
                --output | -o | --remaining) _filedir; return ;;
                --geoip) _filedir mmdb; return ;;
                --country) return ;;
            esac
            [[ ${was_split-} ]] && return
            if [[ $cur == -* ]]; then
                COMPREPLY=($(compgen -W '--threads --timeout --probe-url --marker --protocol
                    --format --sort --output --stream --judge --min-anonymity --quiet --help
                    --no-direct-check --remaining --verbose --header --integrity
                    --allow-modified --allow-intercepted --geoip --country' \
                    -- "$cur"))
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
                COMPREPLY=($(compgen -W '--pattern --sources --unique --insecure --help' \
                    -- "$cur"))
            fi
            ;;
        judge)
            case $prev in
                --listen | --marker | --max-connections | --max-per-client | --idle-timeout | \
                    --head-timeout) return ;;
            esac
            if [[ $cur == -* ]]; then
                COMPREPLY=($(compgen -W '--listen --marker --max-connections --max-per-client
                    --idle-timeout --head-timeout --help' -- "$cur"))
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
