#!/usr/bin/env bash
# The profile of a cat of a 1 MiB member. A read's bytes are copied three times in guest code
# (arcvol's copy out of the disk's reply, in read_archive, serialize_ary into its own reply, the
# client's fread out of that), and cat copies them once more when it encodes its write to the
# console: four copies of memcpy, whose rep movsb the machine counts as one instruction a byte
# and whose rep movsl one a word. arcvol's serialize_ary copies in words: its reply's 4-byte
# count puts the bytes 4 past where they lie in the data buffer, modulo a page, as the heap
# places the two blocks alike. So the top of the table is memcpy in arccat, two copies' worth, and
# in arcvol, one and a quarter; the four call stacks hold a copy each, a quarter one arcvol's
# serialize_ary; and the whole profile adds up to the machine's own count.
set -euo pipefail
sysroot=$1 host_build=$2
machine=$(cd "$host_build" && pwd)/sim/machine
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir "$work/src"
head -c $((1 << 20)) /dev/urandom >"$work/src/big.bin"
tar --format=gnu -C "$work/src" -cf "$work/big.tar" big.bin
# memcpy as the program's image holds it: one rep movsl, one rep movsb and no loop of its own.
llvm-objdump -d --no-show-raw-insn --disassemble-symbols=memcpy "$sysroot/bin/arccat.elf" >"$work/memcpy.s"

(cd "$work" && "$machine" cat --profile big.tar >out 2>err)
cmp "$work/out" "$work/src/big.bin" || { echo "cat printed other bytes under --profile"; exit 1; }
[ -s "$work/profile.folded" ] || { echo "no folded stacks in the current directory"; cat "$work/err"; exit 1; }

# --profile=FILE: the stacks in FILE, relative to where the command runs, the rest beside it.
mkdir "$work/elsewhere" "$work/sub"
sample=$(cd "$(dirname "$0")/.." && pwd)/examples/sample.tar
(cd "$work/elsewhere" && "$machine" cat --profile=../sub/small.folded "$sample" hello.txt >/dev/null 2>"$work/err2")
for f in small.folded small.svg small.lines; do
  [ -s "$work/sub/$f" ] || { echo "--profile=../sub/small.folded wrote no $f beside it"; cat "$work/err2"; exit 1; }
done
[ -z "$(ls -A "$work/elsewhere")" ] || { echo "--profile=FILE wrote into the current directory too"; exit 1; }

python3 - "$work" "$sysroot" <<'EOF'
import re, subprocess, sys
work, sysroot = sys.argv[1:3]
size = 1 << 20
err = open(work + "/err").read()

code = open(work + "/memcpy.s").read()
assert len(re.findall(r"\brep\s+movsb", code)) == 1, code
assert len(re.findall(r"\brep\s+movsl", code)) == 1, code
assert not re.search(r"^\s*[0-9a-f]+:\s+j\w+\s", code, re.M), ("memcpy jumps", code)
loop = 1  # instructions a byte: each step of rep movsb
copy = loop * size  # instructions of one copy of the member
in_words = copy // 4  # of one copy by rep movsl
# What memcpy runs in each process: arccat's two copies a byte at a time, arcvol's one so and one in words.
copies = {"arccat": 2 * copy, "arcvol": copy + in_words}
# The source line of its rep movsb.
rep = int(re.search(r"^\s*([0-9a-f]+):\s+rep\s+movsb", code, re.M)[1], 16)
where = subprocess.run(["llvm-symbolizer", "--obj=" + sysroot + "/bin/arccat.elf", hex(rep)],
                       capture_output=True, text=True, check=True).stdout.split("\n")[1]
memcpy_line = int(where.rsplit(":", 2)[1])

m = re.search(r"^profile: (\d+) guest instructions; the machine counted (\d+)$", err, re.M)
assert m, err
total, counted = int(m[1]), int(m[2])
folded = {}
for line in open(work + "/profile.folded"):
    stack, n = line.rsplit(" ", 1)
    assert stack not in folded, ("a stack twice", stack)
    folded[stack] = int(n)
assert sum(folded.values()) == counted == total, (sum(folded.values()), counted, total)

rows = re.findall(r"^  (\S+)\s+(\S+) \(p(\d+)\)\s+(\d+)\s+([\d.]+)%\s+(\d+)\s+(\d+)$", err, re.M)
assert len(rows) >= 2, err
top = [(f, p) for f, p, *_ in rows[:2]]
assert sorted(top) == [("memcpy", "arccat"), ("memcpy", "arcvol")], rows[:3]
# Inclusive: what a function's stacks hold, itself and all below it; a leaf's is its own.
for f, p, pid, n, share, inclusive, calls in rows:
    held = sum(c for s, c in folded.items() if s.startswith(p + ";") and ";" + f + ";" in s + ";")
    assert int(inclusive) == held, (f, p, inclusive, held)
for f, p, pid, n, share, inclusive, calls in rows[:2]:
    assert inclusive == n, (f, p, n, inclusive)
for f, p, pid, n, share, inclusive, calls in rows[:2]:
    n = int(n)
    assert 0 <= n - copies[p] < 0.002 * copy, (p, n, copies[p])  # its copies, and a little for each call
    assert abs(float(share) - 100.0 * n / total) < 0.01, (share, n, total)
assert sum(int(r[3]) for r in rows[:2]) > 0.95 * total, "the copies are not nearly all of the run"

def stack(process, tail):
    found = [n for s, n in folded.items() if s.startswith(process + ";") and s.endswith(tail)]
    assert len(found) == 1, (process, tail, [s for s in folded if s.endswith(tail)])
    return found[0]
for process, tail, one in (("arcvol", ";read;read_archive;memcpy", copy),
                           ("arcvol", ";read;serialize_ary;memcpy", in_words),
                           ("arccat", ";main;fread;memcpy", copy), ("arccat", ";main;fwrite;serialize_ary;memcpy", copy)):
    n = stack(process, tail)
    assert abs(n - one) < 0.001 * copy, (process, tail, n, one)
# By source line: every instruction of the images charged to its line, so the lines add up to the
# run but for the kernel's start-up stub, and memcpy's line of string instructions holds a process's copies.
lines = {}
for line in open(work + "/profile.lines"):
    n, process, where = line.split(" ", 2)
    lines[(process, where.strip())] = int(n)
stub = sum(n for s, n in folded.items() if s.endswith(";[start-up stub]"))
assert sum(lines.values()) + stub == total, (sum(lines.values()), stub, total)
for process in ("arcvol", "arccat"):
    (where, n), = [(w, n) for (p, w), n in lines.items() if p == process and n == max(
        m for (q, _), m in lines.items() if q == process)]
    assert where.endswith("libc/string.cc:%d" % memcpy_line) and abs(n - copies[process]) < 0.01 * copy, (process, where, n)

# The flame graph: one SVG, a frame for each stack's function, as wide as its share.
import xml.etree.ElementTree as ET
svg = ET.parse(work + "/profile.svg").getroot()
ns = "{http://www.w3.org/2000/svg}"
frames = {}
for g in svg.iter(ns + "g"):
    title = g.find(ns + "title").text
    name, n = re.match(r"^(.*): (\d+) instructions, ", title).groups()
    frames.setdefault(name, []).append((int(n), float(g.find(ns + "rect").get("width"))))
for process in ("arcvol", "arccat"):
    [(n, width)] = [f for k, fs in frames.items() if k.startswith(process + " (p") for f in fs]
    assert n == sum(c for s, c in folded.items() if s.startswith(process + ";")), (process, n)
    assert abs(width - 1200.0 * n / total) < 0.01, (process, width)
memcpy_frames = sorted(n for n, _ in frames["memcpy"])[-4:]
assert all(abs(n - one) < 0.001 * copy for n, one in zip(memcpy_frames, [in_words, copy, copy, copy])), memcpy_frames

print("profile of a 1 MiB cat: %d instructions, as the machine counted; memcpy %d a byte in three "
      "copies and one in words, %s%% and %s%%" % (total, loop, rows[0][4], rows[1][4]))
EOF
