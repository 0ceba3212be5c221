#!/usr/bin/env bash
# The bash completion as bash calls it: options read from the programs'
# own --help, line kinds after --comN= and --line, protocols after -p.
# Usage: completion_test.sh BINARY_DIR
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
PATH="$1:$PATH"
. "$root/packaging/bash-completion/talvern"
compopt() { :; }  # only valid inside a real completion
failed=0
# expect WORD... -- ANSWER: completing the last WORD offers ANSWER
expect() {
  local words=() answer
  while [ "$1" != "--" ]; do words+=("$1"); shift; done
  answer=$2
  COMP_WORDS=("${words[@]}")
  COMP_CWORD=$((${#words[@]} - 1))
  COMPREPLY=()
  case ${words[0]} in
    talvern) _talvern ;;
    talvern-xfer) _talvern_xfer ;;
  esac
  local reply
  for reply in "${COMPREPLY[@]}"; do
    [ "${reply% }" = "$answer" ] && return 0
  done
  echo "FAIL: ${words[*]} did not offer '$answer' (offered: ${COMPREPLY[*]})" >&2
  failed=1
}
expect talvern --ver -- --version
expect talvern --li -- --list
expect talvern --co -- --com1=
expect talvern --com1 = -- pty
expect talvern --com2 = ex -- exec:
# Entry names of the dialling directory, as talvern NAME takes them.
config=$(mktemp -d)
mkdir -p "$config/talvern"
printf '# boards\nboard one | /dev/ttyUSB0 | 115200 8N1\nbbs|h:23\n' > "$config/talvern/directory"
XDG_CONFIG_HOME=$config expect talvern bo -- "board one"
XDG_CONFIG_HOME=$config expect talvern bb -- bbs
rm -rf "$config"
expect talvern-xfer se -- send
expect talvern-xfer send -p zm -- zmodem
expect talvern-xfer send --line lo -- loopback
expect talvern-xfer receive --ov -- --overwrite
[ $failed -eq 0 ] && echo "completion test passed"
exit $failed
