#!/usr/bin/env bash
# The profile of a cat of a 1 MiB member. A read's bytes are copied three times in guest code
# (arcvol's copy out of the disk's reply, in read_archive, serialize_ary into its own reply, the
# client's fread out of that), and cat copies them once more when it encodes its write to the
# console: four copies of memcpy, whose rep movsb the machine counts as one instruction a byte.
# So the top of the table is memcpy in arcvol and in arccat, each two copies' worth, the four call
# stacks hold a copy each, and the whole profile adds up to the machine's own count.
set -euo pipefail
sysroot=$1 host_build=$2
machine=$(cd "$host_build" && pwd)/sim/machine
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir "$work/src"
head -c $((1 << 20)) /dev/urandom >"$work/src/big.bin"
tar --format=gnu -C "$work/src" -cf "$work/big.tar" big.bin
# memcpy as the program's image holds it: one rep movsb and no loop of its own.
llvm-objdump -d --no-show-raw-insn --disassemble-symbols=memcpy "$sysroot/bin/arccat.elf" >"$work/memcpy.s"

(cd "$work" && "$machine" cat --profile big.tar >out 2>err)
cmp "$work/out" "$work/src/big.bin" || { echo "cat printed other bytes under --profile"; exit 1; }
[ -s "$work/profile.folded" ] || { echo "no folded stacks in the current directory"; cat "$work/err"; exit 1; }

python3 - "$work" <<'EOF'
import re, sys
work = sys.argv[1]
size = 1 << 20
err = open(work + "/err").read()

code = open(work + "/memcpy.s").read()
assert len(re.findall(r"\brep\s+movsb", code)) == 1, code
assert not re.search(r"^\s*[0-9a-f]+:\s+j\w+\s", code, re.M), ("memcpy jumps", code)
loop = 1  # instructions a byte: each step of rep movsb
copy = loop * size  # instructions of one copy of the member

m = re.search(r"^profile: (\d+) guest instructions; the machine counted (\d+)$", err, re.M)
assert m, err
total, counted = int(m[1]), int(m[2])
folded = {}
for line in open(work + "/profile.folded"):
    stack, n = line.rsplit(" ", 1)
    assert stack not in folded, ("a stack twice", stack)
    folded[stack] = int(n)
assert sum(folded.values()) == counted == total, (sum(folded.values()), counted, total)

rows = re.findall(r"^  (\S+)\s+(\S+) \(p(\d+)\)\s+(\d+)\s+([\d.]+)%\s+(\d+)$", err, re.M)
assert len(rows) >= 2, err
top = [(f, p) for f, p, *_ in rows[:2]]
assert sorted(top) == [("memcpy", "arccat"), ("memcpy", "arcvol")], rows[:3]
for f, p, pid, n, share, calls in rows[:2]:
    n = int(n)
    assert abs(n - 2 * copy) < 0.001 * copy, (p, n, 2 * copy)  # two copies, and a little for each call
    assert abs(float(share) - 100.0 * n / total) < 0.01, (share, n, total)
assert sum(int(r[3]) for r in rows[:2]) > 0.95 * total, "the copies are not nearly all of the run"

def stack(process, tail):
    found = [n for s, n in folded.items() if s.startswith(process + ";") and s.endswith(tail)]
    assert len(found) == 1, (process, tail, [s for s in folded if s.endswith(tail)])
    return found[0]
for process, tail in (("arcvol", ";read;read_archive;memcpy"), ("arcvol", ";read;serialize_ary;memcpy"),
                      ("arccat", ";main;fread;memcpy"), ("arccat", ";main;fwrite;serialize_ary;memcpy")):
    n = stack(process, tail)
    assert abs(n - copy) < 0.001 * copy, (process, tail, n, copy)
print("profile of a 1 MiB cat: %d instructions, as the machine counted; memcpy %d a byte in four "
      "copies, %s%% and %s%%" % (total, loop, rows[0][4], rows[1][4]))
EOF
