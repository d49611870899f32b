# bash completion for kelvor-mcu-update                    -*- shell-script -*-
# Commands, their options, image files for FILE and serial devices for --port.

_kelvor_mcu_update() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  local prev=${COMP_WORDS[COMP_CWORD - 1]}
  local command="" word
  for word in "${COMP_WORDS[@]:1:COMP_CWORD-1}"; do
    case $word in
      flash | inspect | ports | info) command=$word; break ;;
    esac
  done

  if [[ $prev == --port ]]; then
    local IFS=$'\n'
    compopt -o filenames 2>/dev/null
    COMPREPLY=($(compgen -f -- "${cur:-/dev/tty}"))
    return
  fi

  local options
  case $command in
    "") options="flash inspect ports info --help --version" ;;
    flash) options="--verify --port --force --json --quiet --help" ;;
    inspect | ports) options="--json --help" ;;
    info) options="--port --json --help" ;;
  esac
  if [[ -z $command || $command == ports || $command == info || $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$options" -- "$cur"))
    return
  fi
  # FILE: images and directories to reach them.
  local IFS=$'\n'
  compopt -o filenames 2>/dev/null
  COMPREPLY=($(compgen -d -- "$cur"; compgen -f -X '!*.[Bb][Ii][Nn]' -- "$cur"))
}
complete -F _kelvor_mcu_update kelvor-mcu-update
