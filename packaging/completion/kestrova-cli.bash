# bash completion for kestrova-cli

_kestrova_cli() {
    local cur prev words cword
    _init_completion -s || return

    local command="" i
    for ((i = 1; i < cword; i++)); do
        case ${words[i]} in
            check | harvest | judge | pe | pool | serve) command=${words[i]}; break ;;
        esac
    done

    case $command in
        "")
            COMPREPLY=($(compgen -W 'check harvest judge pe pool serve --help --version' -- "$cur"))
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
        pool)
            local action="" j
            for ((j = i + 1; j < cword; j++)); do
                case ${words[j]} in
                    add | check | list | stats | remove) action=${words[j]}; break ;;
                esac
            done
            case $prev in
                --db | --output | -o | --file) _filedir; return ;;
                --threads | -t | --timeout | --probe-url | --marker | --judge | --retire-after | \
                    --country | --min-uptime | --max-latency | --seen-within | --limit) return ;;
                --format | -f) COMPREPLY=($(compgen -W 'txt tsv json jsonl' -- "$cur")); return ;;
                --protocol)
                    COMPREPLY=($(compgen -W 'http https socks4 socks4a socks5 socks5h auto' \
                        -- "$cur"))
                    return
                    ;;
                --min-anonymity) COMPREPLY=($(compgen -W 'anonymous elite' -- "$cur")); return ;;
                --sort) COMPREPLY=($(compgen -W 'latency uptime last-seen address' -- "$cur")); return ;;
            esac
            [[ ${was_split-} ]] && return
            local common='--db --quiet --help'
            local check_words='--threads --timeout --probe-url --marker --protocol --judge
                --no-direct-check --verbose --loop --retire-after'
            local list_words='--usable --protocol --min-anonymity --country --min-uptime
                --max-latency --seen-within --sort --format --output --header --limit --retired'
            local remove_words='--file --retired'
            case $action in
                "")
                    if [[ $cur == -* ]]; then
                        COMPREPLY=($(compgen -W "$common $check_words $list_words $remove_words" \
                            -- "$cur"))
                    else
                        COMPREPLY=($(compgen -W 'add check list stats remove' -- "$cur"))
                    fi
                    ;;
                add)
                    if [[ $cur == -* ]]; then
                        COMPREPLY=($(compgen -W "$common" -- "$cur"))
                    else
                        _filedir
                    fi
                    ;;
                check) COMPREPLY=($(compgen -W "$common $check_words" -- "$cur")) ;;
                list) COMPREPLY=($(compgen -W "$common $list_words" -- "$cur")) ;;
                stats) COMPREPLY=($(compgen -W "$common" -- "$cur")) ;;
                remove) [[ $cur == -* ]] && COMPREPLY=($(compgen -W "$common $remove_words" -- "$cur")) ;;
            esac
            ;;
        serve)
            case $prev in
                --db) _filedir; return ;;
                --listen | --auth | --country | --min-uptime | --max-latency | --tries | --rest | \
                    --refresh | --max-clients | --head-time | --max-head | --idle | \
                    --upstream-time | --grace | --stats-every | --threads | --timeout | \
                    --probe-url | --marker | --judge) return ;;
                --protocol)
                    COMPREPLY=($(compgen -W 'http socks4 socks4a socks5 socks5h' -- "$cur"))
                    return
                    ;;
                --min-anonymity) COMPREPLY=($(compgen -W 'anonymous elite' -- "$cur")); return ;;
                --strategy)
                    COMPREPLY=($(compgen -W 'fastest round-robin random sticky' -- "$cur"))
                    return
                    ;;
            esac
            [[ ${was_split-} ]] && return
            if [[ $cur == -* ]]; then
                COMPREPLY=($(compgen -W '--listen --db --auth --protocol --min-anonymity
                    --country --min-uptime --max-latency --strategy --tries --rest --refresh
                    --max-clients --head-time --max-head --idle --upstream-time --grace
                    --stats-every --check --threads --timeout --probe-url --marker --judge
                    --quiet --help' -- "$cur"))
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
