#!/usr/bin/env bash
# Coverage of a developer's own program, built outside the tree: its blocks run with `run
# --blocks` and mapped by sim/tools/guest_coverage.py --program to its own source, with the
# number of times each line ran, each function was called, and each branch went either way.
# A table of marked lines and what lcov's tracefile must say of each.
set -euo pipefail
sysroot=$1 host_build=$2
source=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cat >"$work/prog.c" <<'C'
volatile int limit = 10;
volatile int zero = 0;

int classify(int n) {
  if (n % 3 == 0) /* mark: if */
    return 3;     /* mark: thirds */
  return n % 2;   /* mark: rest */
}

int never(void) {
  return zero + 1; /* mark: never */
}

int main(void) {
  int sum = 0;
  for (int i = 0; i < limit; i++) /* mark: loop */
    sum += classify(i);           /* mark: call */
  if (zero)                       /* mark: zero */
    sum += never();
  return sum == 0;
}
C
clang --target=i386-unknown-none-elf -std=c11 -g -O0 -ffreestanding -nostdlibinc -isystem "$sysroot/usr/include" \
  -c "$work/prog.c" -o "$work/prog.o"
ld.lld -m elf_i386 -o "$work/prog.elf" "$sysroot/usr/lib/crt0.o" "$work/prog.o" "$sysroot/usr/lib/libc.a"

"$host_build/sim/machine" run --blocks "$work/blocks" "$work/prog.elf" >/dev/null 2>&1
python3 "$source/sim/tools/guest_coverage.py" --program "$work/prog.elf" "$work/blocks" "$work" "$work/trace.info" \
  >"$work/table"

# The tracefile's record of prog.c, and the line of a mark.
awk -v f="SF:$work/prog.c" '$0 == f { on = 1 } on { print } /^end_of_record/ { on = 0 }' "$work/trace.info" \
  >"$work/prog.info"
mark() { grep -n "/\* mark: $1 \*/" "$work/prog.c" | cut -d: -f1; }
failed=0
check() {  # WHAT WANT GOT
  if [ "$2" = "$3" ]; then echo "ok   $1: $3"; else echo "FAIL $1: want $2, got ${3:-nothing}"; failed=1; fi
}

# Lines: how often each ran.
while read -r name count; do
  check "line '$name' ran" "$count" "$(sed -n "s/^DA:$(mark "$name"),//p" "$work/prog.info")"
done <<'TABLE'
if 10
thirds 4
rest 6
never 0
call 10
zero 1
TABLE

# Functions: how often each was called.
while read -r name count; do
  check "function $name called" "$count" "$(sed -n "s/^FNDA:\([0-9]*\),$name$/\1/p" "$work/prog.info")"
done <<'TABLE'
main 1
classify 10
never 0
TABLE

# Branches: each conditional jump of a line, its two ways' counts, in either order.
while read -r name counts; do
  got=$(sed -n "s/^BRDA:$(mark "$name"),\([0-9]*\),[01],//p" "$work/prog.info" | sort -n | tr '\n' ' ')
  check "branches of '$name'" "$counts" "${got% }"
done <<'TABLE'
if 4 6
zero 0 1
TABLE

# Every record adds up: lines found and hit as its DA lines say; the program's file in the table.
python3 - "$work/trace.info" <<'PY' || failed=1
import sys
rec = {}
for line in open(sys.argv[1]):
    key, _, value = line.strip().partition(":")
    if key == "SF":
        rec = {"DA": [], "BRDA": []}
    elif key in ("DA", "BRDA"):
        rec[key].append(value.split(","))
    elif key in ("LF", "LH", "BRF", "BRH"):
        rec[key] = int(value)
    elif key == "end_of_record":
        assert rec["LF"] == len(rec["DA"]) and rec["LH"] == sum(1 for _, n in rec["DA"] if int(n)), rec
        assert rec["BRF"] == len(rec["BRDA"]) and rec["BRH"] == sum(1 for b in rec["BRDA"] if b[3] not in "-0"), rec
PY
lines=$(sed -n 's/^LH:\([0-9]*\)$/\1/p' "$work/prog.info")/$(sed -n 's/^LF:\([0-9]*\)$/\1/p' "$work/prog.info")
grep -qE "^prog\.c +$lines " "$work/table" || { echo "FAIL prog.c is not in the table as $lines:"; cat "$work/table"; failed=1; }
exit $failed
