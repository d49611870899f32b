# bash completion for kelvor-mcu-update                    -*- shell-script -*-
# Commands, their options, files for FILE, serial devices for --port and
# any file for --trace and --record.

_kelvor_mcu_update() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  local prev=${COMP_WORDS[COMP_CWORD - 1]}
  local command="" word
  for word in "${COMP_WORDS[@]:1:COMP_CWORD-1}"; do
    case $word in
      flash | station | inspect | convert | ports | info | read | verify | erase | doctor) command=$word; break ;;
    esac
  done

  if [[ $prev == --port || $prev == -p ]]; then
    local IFS=$'\n'
    compopt -o filenames 2>/dev/null
    COMPREPLY=($(compgen -f -- "${cur:-/dev/tty}"))
    return
  fi

  if [[ $prev == --trace || $prev == --record || $prev == --backup ]]; then
    local IFS=$'\n'
    compopt -o filenames 2>/dev/null
    COMPREPLY=($(compgen -f -- "$cur"))
    return
  fi

  local options
  case $command in
    "") options="flash station inspect convert ports info read verify erase doctor --help --version" ;;
    flash) options="--verify --port --jobs --retries --all --skip-silent --record --trace --force --json --quiet --verbose --backup --help" ;;
    station) options="--port --verify --retries --jobs --record --once-per-serial --trace --json --help" ;;
    inspect | ports) options="--json --help" ;;
    convert) options="--help" ;;
    info) options="--port --json --help" ;;
    read | verify) options="--port --trace --quiet --help" ;;
    erase) options="--port --yes --trace --quiet --help" ;;
    doctor) options="--port --json --help" ;;
  esac
  if [[ -z $command || $command == ports || $command == info || $command == erase || $command == doctor || $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$options" -- "$cur"))
    return
  fi
  [[ $prev == --jobs || $prev == --retries ]] && return
  local IFS=$'\n'
  compopt -o filenames 2>/dev/null
  # FILE: images are recognised by content, not by name, so any file.
  COMPREPLY=($(compgen -f -- "$cur"))
}
complete -F _kelvor_mcu_update kelvor-mcu-update
