# Bash completion for qxtest-cli: its options, the proxy schemes after -x or
# --proxy, file names after --cacert.

_qxtest_cli() {
  local cur prev words cword split
  _init_completion -s || return

  case $prev in
    -x | --proxy)
      # A scheme first; the host that follows is the user's to type.
      compopt -o nospace
      COMPREPLY=($(compgen -W 'http:// socks4:// socks4a:// socks5:// socks5h://' -- "$cur"))
      return
      ;;
    --cacert)
      _filedir
      return
      ;;
    --timeout | --max-time | --noproxy)
      return
      ;;
  esac
  $split && return

  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W '--proxy --noproxy --cacert --timeout --max-time --verbose --json --help --version' -- "$cur"))
    return
  fi
  _known_hosts_real -- "$cur"
} &&
  complete -F _qxtest_cli qxtest-cli
