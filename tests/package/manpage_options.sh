#!/usr/bin/env bash
# The manual page shows every option that the program's --help shows:
#
#   manpage_options.sh PROGRAM PAGE
#
# Options are the long forms (--name) and the short ones (-x) in both texts.
set -euo pipefail
program=$1
page=$2

options() { grep -oE '(^|[[:space:],[])--?[A-Za-z][A-Za-z0-9-]*' | sed -E 's/^[[:space:],[]//' | sort -u; }

help_options=$("$program" --help | options)
# man renders for a terminal; col -b takes out the overstriking of bold and underlined text, and a hyphen
# man turned into a Unicode one is turned back.
page_options=$(MANWIDTH=200 man -l "$page" 2>/dev/null | col -b | sed 's/‐/-/g' | options)

[[ -n $help_options ]] || { echo "FAIL: $program --help shows no options" >&2; exit 1; }
missing=$(comm -23 <(echo "$help_options") <(echo "$page_options"))
if [[ -n $missing ]]; then
    echo "FAIL: options of $program --help missing from $page:" $missing >&2
    exit 1
fi
echo "$(wc -l <<<"$help_options") options of $(basename "$program") --help, all in the manual page"
