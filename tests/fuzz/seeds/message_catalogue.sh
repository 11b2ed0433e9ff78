#!/usr/bin/env bash
set -eu
out=$1
cp "$(dirname "$0")/../../msgproc/data/videri-messages.txt" "$out/videri"
printf 'qv-message-catalogue 1\n1 0 %%1!s! and %%2!d! %%99 %%n%%%%\n2 0x409 %%1!-10.3S!|%%1!c!\n' >"$out/inserts"
