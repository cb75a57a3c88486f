#!/usr/bin/env bash
# A fuzz target's crash, from its log, as the guest saw it: the guest fault with its backtrace
# and the line that runs it again under gdb (the harness's host stack after them left out), then
# the input libFuzzer kept (or the one it was given). A log without a guest report ends as it is.
#   fuzz/crash_report.sh LOG
set -euo pipefail
guest=$(awk '/^fuzz: / { on = 1; print; next } on && /^    #/ { print; next } { on = 0 }' "$1")
if [ -n "$guest" ]; then echo "$guest"; else tail -30 "$1"; fi
# The input: the one libFuzzer wrote out, or the file it was running.
input=$(sed -n 's/.*Test unit written to //p' "$1")
[ -n "$input" ] || input=$(sed -n 's/^Running: //p' "$1" | tail -1)
[ -z "$input" ] || echo "input: $input"
