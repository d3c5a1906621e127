#!/usr/bin/env bash
# What help2man reads in place of a program's own --help and --version:
#
#   ManPageHelp.sh PROGRAM_PATH NAME ARGS...
#
# runs the program as NAME. The help is written for a terminal: examples follow "e.g." one per line,
# aligned under each other, and long notes wrap onto indented lines. help2man joins such lines into one
# paragraph, so the help is reshaped for it: each example (an indented line that starts with NAME)
# becomes a paragraph of its own, other indented lines are joined to the line they continue, and a line
# that begins a sentence after one that ended one starts a new paragraph.
# Option lines and their wrapped descriptions are left as they are.
set -euo pipefail
program=$1
name=$2
shift 2
if [[ ${1:-} != --help ]]; then
    exec -a "$name" "$program" "$@"
fi
help=$(exec -a "$name" "$program" --help)
awk -v name="$name" '
function flush() { if (held_set) print held; held_set = 0 }
function hold(text) { held = text; held_set = 1; held_plain = 0 }
{
    line = $0
    text = line
    sub(/^ +/, "", text)
    indent = length(line) - length(text)
    if (line ~ /^e\.g\. /) {
        flush(); print ""; print "For example:"; print ""; hold("  " substr(line, 6)); in_examples = 1
    } else if ((indent == 5 || indent == 7) && (text == name || index(text, name " ") == 1)) {
        flush(); print ""; hold("  " text); in_examples = 1
    } else if (held_set && text != "" && (indent == 5 || indent == 7 || (indent > 7 && in_examples))) {
        held = held " " text
    } else {
        # A sentence that ends one line and begins the next starts a paragraph of its own.
        sentence = held_set && held_plain && indent == 0 && held ~ /[.:)] *$/ &&
                   (line ~ /^[A-Z]/ || index(line, name " ") == 1)
        flush()
        if ((in_examples || sentence) && text != "") print ""
        in_examples = 0
        hold(line)
        held_plain = indent == 0 && text != ""
    }
}
END { flush() }' <<<"$help"
