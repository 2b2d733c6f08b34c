#!/usr/bin/env bash
# Writes the pathological README corpus into DIR (default ./readme-corpus): inputs known to make
# Markdown renderers slow down worse than linearly or blow up their output, each at SIZE bytes
# (default 102400; a suffix K or M multiplies). Used by readme_renderers.sh.
set -eu  # no pipefail: the generators end by a broken pipe once enough is written
dir=${1:-readme-corpus}
size=${2:-102400}
case "$size" in *K) size=$(( ${size%K} * 1024 ));; *M) size=$(( ${size%M} * 1024 * 1024 ));; esac
mkdir -p "$dir"

# `unit` repeated without line breaks until SIZE bytes.
repeat() { yes "$1" | tr -d '\n' | head -c "$size"; }
# `awk` program output cut at SIZE bytes.
lines() { awk "BEGIN { $1 }" | head -c "$size"; }

repeat '![[]()' > "$dir/image-brackets.md"
repeat '>' > "$dir/quotes-one-line.md"
repeat '[' > "$dir/open-brackets.md"
repeat '[a](' > "$dir/open-links.md"
repeat '*a **a ' > "$dir/emphasis-mixed.md"
repeat '_' > "$dir/underscores.md"
repeat '**_' > "$dir/emphasis-runs.md"
repeat '`a``' > "$dir/backticks.md"
repeat '<a' > "$dir/open-tags.md"
repeat '[]: <' > "$dir/link-definitions.md"
repeat 'a|' > "$dir/table-cells.md"
repeat '~~a ' > "$dir/strikethrough.md"
repeat 'www.a.' > "$dir/autolinks.md"
# Deep nesting, one level per line.
lines 'for (i = 0; ; ++i) { s = ""; for (j = 0; j < i && j < 2000; ++j) s = s "  "; print s "- a" }' > "$dir/nested-lists.md"
lines 'for (i = 1; ; ++i) { s = ""; for (j = 0; j < i && j < 2000; ++j) s = s "> "; print s "a" }' > "$dir/nested-quotes.md"
lines 'for (;;) { printf "- > - > "; }' > "$dir/lists-in-quotes.md"
# Emphasis and brackets nested many levels deep, then closed.
half=$((size / 2))
{ yes '*' | tr -d '\n' | head -c "$half"; printf 'a'; yes '*' | tr -d '\n' | head -c "$half"; } | head -c "$size" > "$dir/nested-emphasis.md"
{ yes '[' | tr -d '\n' | head -c "$half"; printf 'a'; yes '](b)' | tr -d '\n' | head -c "$half"; } | head -c "$size" > "$dir/nested-brackets.md"
# A table with many columns and rows (cells are where table extensions do their work).
lines 'h = "|"; for (c = 0; c < 200; ++c) h = h " a |"; print h; d = "|"; for (c = 0; c < 200; ++c) d = d " - |"; print d; for (;;) print h' > "$dir/wide-table.md"
# An ordinary README repeated, for the normal case.
lines 'for (;;) { print "# Title\n\nSome *text* with a [link](https://example.com) and `code`.\n\n- item\n- [ ] task\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n~~gone~~ www.example.com\n" }' > "$dir/ordinary.md"
ls "$dir"
