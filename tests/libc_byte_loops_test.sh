#!/usr/bin/env bash
# The library's own copies and fills never call out: the compiler must not have turned memcpy,
# memset, strlen or strcpy into calls of themselves, nor the allocator's private copy and fill
# into calls of either.
set -euo pipefail
lib=$1/usr/lib/libc.a
dis=$(llvm-objdump -d -r --no-show-raw-insn "$lib")

body() {   # the disassembly of one function
  awk -v f="<$1>:" '$2 == f {on = 1; next} on && /^[0-9a-f]+ </ {exit} on' <<<"$dis"
}
for f in memcpy memset strlen strcpy; do
  b=$(body "$f")
  [ -n "$b" ] || { echo "$f not found in libc.a"; exit 1; }
  if grep -qE 'call|R_386_PC32.*(memcpy|memset)' <<<"$b"; then
    echo "$f calls out:"; echo "$b"; exit 1
  fi
done

alloc=$(awk '/file format/ {on = /\(liballoc\.cc\.obj\)/; next} on' <<<"$dis")
[ -n "$alloc" ] || { echo "liballoc not found in libc.a"; exit 1; }
if grep -qE 'R_386_PC32[[:space:]]+(memcpy|memset)' <<<"$alloc"; then
  echo "liballoc calls memcpy or memset"; exit 1
fi
echo "copies and fills call nothing"
