#!/usr/bin/env bash
# The compilation database as an editor uses it: clangd parses a libc unit with the i386
# build's compiler and flags and a machine unit with the host's, and finds no error in either.
set -euo pipefail
host_build=$2
source_dir=$(cd "$(dirname "$0")/.." && pwd)
compdb=$host_build/compdb
command -v clangd >/dev/null || { echo "clangd is not installed (Debian package clangd); skipped"; exit 77; }
[ -f "$compdb/compile_commands.json" ] || { echo "the build made no $compdb/compile_commands.json"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# FILE, and whether it is i386 code: clangd must take its command from the database (not a
# fallback of its own) for the right side, and report no error. --check-lines=0 leaves out
# clangd's trials of its own refactorings at every token, which are no diagnostics of the
# file and fail on some tokens of any file.
check() {
  local file=$1 i386=$2 log=$work/${1//\//_}.log
  local status=0
  clangd --check="$source_dir/$file" --check-lines=0 --compile-commands-dir="$compdb" >"$log" 2>&1 || status=$?
  if ! grep -q 'Compile command from CDB is:' "$log"; then
    echo "$file: clangd found no command for it in $compdb"; cat "$log"; exit 1
  fi
  if grep -q -- '-triple i386-unknown-none-elf ' "$log"; then is_i386=yes; else is_i386=no; fi
  if [ "$is_i386" != "$i386" ]; then
    echo "$file: clangd parsed it as i386 code: $is_i386, expected $i386"; grep 'cc1' "$log"; exit 1
  fi
  if [ "$status" -ne 0 ] || ! grep -q 'All checks completed, 0 errors' "$log"; then
    echo "$file: clangd reports errors (exit status $status):"; grep -E '^E\[' "$log" || cat "$log"; exit 1
  fi
  echo "$file: parsed without errors with the $([ "$i386" = yes ] && echo i386 || echo host) flags"
}

check libc/string.cc yes
check sim/kernel/kernel.cc no
