#!/usr/bin/env bash
# Checks that each program's --help, its README section, its man page (and,
# for qxtest-cli, its bash completion) name the same long options, so that
# none of them drifts from the others unnoticed.
#   options-match.sh SOURCE_DIR QXTEST_CLI QXTEST_SERVER
set -euo pipefail
src=$1 cli=$2 server=$3

# The long options (--name) in the text on stdin, one a line, sorted.
long_options() { { grep -oE -- '(^|[^[:alnum:]-])--[a-z][a-z0-9-]*' || true; } | sed 's/^[^-]*//' | sort -u; }
# The README section under the heading "## $1", up to the next heading.
readme_section() { awk -v h="## $1" '$0 == h {on = 1; next} /^## / {on = 0} on' "$src/README.md"; }
# The OPTIONS section of a man page's Markdown source (its examples may use
# the options of other programs).
man_options() { awk '$0 == "# OPTIONS" {on = 1; next} /^# / {on = 0} on' "$src/dist/man/$1.1.md"; }

failed=0
# compare PROGRAM NAME1 FILE1 NAME2 FILE2 ...: every list must equal the first.
compare() {
  local program=$1 first_name=$2 first=$3
  shift 3
  while (($#)); do
    if ! diff -u --label "$first_name" --label "$1" "$first" "$2" >"$work/diff"; then
      echo "$program: the long options in $first_name and $1 differ:"
      cat "$work/diff"
      failed=1
    fi
    shift 2
  done
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$cli" --help | long_options >"$work/cli-help"
readme_section "The command-line twin" | long_options >"$work/cli-readme"
man_options qxtest-cli | long_options >"$work/cli-man"
grep -- "compgen -W '--" "$src/dist/qxtest-cli.bash" | long_options >"$work/cli-completion"
compare qxtest-cli "qxtest-cli --help" "$work/cli-help" \
  "README.md" "$work/cli-readme" "dist/man/qxtest-cli.1.md" "$work/cli-man" \
  "dist/qxtest-cli.bash" "$work/cli-completion"

"$server" --help | long_options >"$work/server-help"
readme_section "The demo server" | long_options >"$work/server-readme"
man_options qxtest-server | long_options >"$work/server-man"
compare qxtest-server "qxtest-server --help" "$work/server-help" \
  "README.md" "$work/server-readme" "dist/man/qxtest-server.1.md" "$work/server-man"

# The window has no --help; its README section and man page must agree.
readme_section "The window" | long_options >"$work/window-readme"
man_options qxtest | long_options >"$work/window-man"
compare qxtest "README.md" "$work/window-readme" "dist/man/qxtest.1.md" "$work/window-man"

# Guard against an extraction that finds nothing at all.
if [ "$(wc -l <"$work/cli-help")" -lt 5 ] || [ "$(wc -l <"$work/server-help")" -lt 5 ]; then
  echo "too few options found in the --help texts: the extraction is broken"
  failed=1
fi
if ((failed == 0)); then
  echo "qxtest-cli: $(tr '\n' ' ' <"$work/cli-help")"
  echo "qxtest-server: $(tr '\n' ' ' <"$work/server-help")"
fi
exit "$failed"
