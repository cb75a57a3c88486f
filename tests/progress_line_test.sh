#!/usr/bin/env bash
# The progress line while arcvol indexes a large archive: under a pseudo-terminal (script), drawn
# in place, growing, and taken back before anything else is written; in a pipe, nothing.
set -uo pipefail
sysroot=$1 host_build=$2
machine=$host_build/sim/machine
here=$(cd "$(dirname "$0")" && pwd)
command -v script >/dev/null || { echo "SKIP: no script (util-linux) to give the machine a pseudo-terminal"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
fail() { echo "FAIL $*"; failed=1; }

python3 "$here/tarfile_members.py" "$work/many.tar" 30000
# The 30,000-member walk lasts well past the quarter second before the first drawing on the
# emulated machine (the native one may be done before it).
"$machine" ls --machine emulated "$work/many.tar" >"$work/ls_pipe.out" 2>"$work/ls_pipe.err"
if [ -s "$work/ls_pipe.err" ]; then fail "ls in a pipe wrote to stderr: $(head -c 300 "$work/ls_pipe.err")"
else echo "ok   ls in a pipe: nothing on stderr"; fi

script -qc "'$machine' ls --machine emulated '$work/many.tar' >'$work/ls_pty.out'" /dev/null </dev/null >"$work/ls_pty.err"
size_mib=$(($(stat -c %s "$work/many.tar") >> 20))
# Every drawing: a carriage return, the line, an erase to its end.
mapfile -t drawings < <(tr '\r' '\n' <"$work/ls_pty.err" | grep -aoE '^arcvol\.sh ls: indexing .*' | sed 's/\x1b\[K$//')
pattern="^arcvol\.sh ls: indexing [0-9]+/$size_mib MiB [0-9]+%, [0-9]+ members at [0-9]+/s, [0-9]+:[0-9]{2} left$"
bad=$(printf '%s\n' "${drawings[@]}" | grep -vE "$pattern" | head -1)
counts=$(printf '%s\n' "${drawings[@]}" | grep -oE '[0-9]+ members' | cut -d' ' -f1)
if [ ${#drawings[@]} -lt 1 ]; then fail "no progress line under a pseudo-terminal: $(od -c "$work/ls_pty.err" | head)"
elif [ -n "$bad" ]; then fail "a progress line is not as expected: $bad"
elif [ "$(sort -n <<<"$counts")" != "$counts" ] || [ "$(tail -1 <<<"$counts")" -gt 30000 ]; then
  fail "member counts do not grow within the archive's 30,000: $counts"
elif [ "$(tail -c 4 "$work/ls_pty.err" | od -An -c | tr -d ' ')" != '\r033[K' ]; then
  fail "the progress line is not taken back at the end: $(tail -c 40 "$work/ls_pty.err" | od -c)"
elif ! cmp -s "$work/ls_pty.out" "$work/ls_pipe.out"; then fail "ls under a pseudo-terminal listed otherwise"
else echo "ok   ls under a pseudo-terminal: ${#drawings[@]} progress lines, e.g. '${drawings[0]}', then taken back"
fi

# cat's member comes to the terminal after the line is taken back.
script -qc "'$machine' cat --machine emulated '$work/many.tar' d029/m0029999" /dev/null </dev/null >"$work/cat_pty"
if tr '\r' '\n' <"$work/cat_pty" | grep -aq '^arcvol\.sh cat: indexing' &&
  [ "$(tail -c 18 "$work/cat_pty" | od -An -c | tr -d ' \n')" = '\r033[Kmember29999\r\n' ]; then
  echo "ok   cat under a pseudo-terminal: the progress line, taken back before the member"
else
  fail "cat under a pseudo-terminal: $(tail -c 60 "$work/cat_pty" | od -c)"
fi
exit $failed
