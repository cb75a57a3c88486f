#!/usr/bin/env python3
"""Guest line coverage: the blocks the machine ran, mapped to source lines.

    guest_coverage.py BLOCKS SOURCE_ROOT TRACEFILE
    guest_coverage.py --program IMAGE COUNTED SOURCE_ROOT TRACEFILE

The second form reports one program, every source file its image was built from, with counts:
COUNTED is what `run --blocks` writes (a "process PID IMAGE" line, then "block ADDRESS
INSTRUCTIONS RUNS" and "edge FROM TO COUNT" lines, addresses in hex). Each block's runs go to each
of its instructions (llvm-objdump's), a line's count is the most any of its instructions ran, a
function's the runs of its first instruction, and each conditional jump that ends a block is a
branch: taken as often as its block stepped to the jump's target, not taken as often as it
stepped to the next instruction.

BLOCKS is what the machine writes with ARCVOL_GUEST_BLOCKS: a "process PID IMAGE" line, then an
"ADDRESS SIZE" line for each block it ran. Each image's line table (llvm-dwarfdump --debug-line)
gives the address ranges of every source line, its symbol table (llvm-nm) the functions. A line
is reached when a block ran over any of its addresses, a function when a block ran over its first
instruction; every image that ran counts, so a libc line is reached when any program reached it.
Writes an lcov tracefile of libc/, arcvol/ and kernel/crt0.S and prints lines and functions
reached per file.
"""
import bisect
import os
import re
import subprocess
import sys

KEPT = ("libc/", "arcvol/", "kernel/crt0.S")


def read_blocks(path):
    images = {}
    image = None
    with open(path) as f:
        for line in f:
            parts = line.split()
            if parts[0] == "process":
                image = images.setdefault(" ".join(parts[2:]), [])
            else:
                start, size = int(parts[0], 16), int(parts[1])
                image.append((start, start + max(size, 1)))
    return images


def merged(ranges):
    out = []
    for start, end in sorted(ranges):
        if out and start <= out[-1][1]:
            out[-1][1] = max(out[-1][1], end)
        else:
            out.append([start, end])
    return [s for s, _ in out], [e for _, e in out]


def ran(blocks, start, end):
    """Whether any executed block overlaps [start, end)."""
    starts, ends = blocks
    i = bisect.bisect_right(starts, end - 1) - 1
    return i >= 0 and ends[i] > start


ROW = re.compile(r"^0x([0-9a-f]+)\s+(\d+)\s+\d+\s+(\d+)\s+\d+\s+\d+\s*(.*)$")


def line_ranges(image):
    """(path, line) -> address ranges, from every line table of the image."""
    text = subprocess.run(["llvm-dwarfdump", "--debug-line", image], capture_output=True, text=True,
                          check=True).stdout
    out = {}
    dirs, files, rows = {}, {}, []
    pending_name = None

    def flush():
        for (addr, line, file, end), nxt in zip(rows, rows[1:] + [None]):
            if end or nxt is None or nxt[0] <= addr or line == 0 or file not in files:
                continue
            out.setdefault((files[file], line), []).append((addr, nxt[0]))

    for raw in text.splitlines():
        s = raw.strip()
        if s.startswith("debug_line["):
            flush()
            dirs, files, rows = {}, {}, []
        elif s.startswith("include_directories["):
            m = re.match(r'include_directories\[\s*(\d+)\] = "(.*)"', s)
            dirs[int(m.group(1))] = m.group(2)
        elif s.startswith("file_names["):
            pending_name = int(re.match(r"file_names\[\s*(\d+)\]", s).group(1))
        elif s.startswith("name:") and pending_name is not None:
            files[pending_name] = s.split('"')[1]
        elif s.startswith("dir_index:") and pending_name is not None:
            name = files[pending_name]
            if not os.path.isabs(name):
                name = os.path.join(dirs.get(int(s.split()[1]), ""), name)
            files[pending_name] = os.path.normpath(name)
            pending_name = None
        else:
            m = ROW.match(s)
            if m:
                rows.append((int(m.group(1), 16), int(m.group(2)), int(m.group(3)), "end_sequence" in m.group(4)))
    flush()
    return out


def functions(image):
    """(name, start, size) of every function with a size."""
    text = subprocess.run(["llvm-nm", "--defined-only", "-S", "-n", "-C", image], capture_output=True, text=True,
                          check=True).stdout
    out = []
    for line in text.splitlines():
        parts = line.split(None, 3)
        if len(parts) == 4 and parts[2] in "tTwW" and int(parts[1], 16) > 0:
            out.append((parts[3], int(parts[0], 16), int(parts[1], 16)))
    return out


def main():
    blocks_file, root, tracefile = sys.argv[1:4]
    root = os.path.realpath(root)
    lines = {}  # path -> {line: reached}
    funcs = {}  # path -> {name: (line, reached)}
    for image, ranges in sorted(read_blocks(blocks_file).items()):
        if not os.path.exists(image):
            continue
        blocks = merged(ranges)
        table = line_ranges(image)
        first_line = {}  # address -> (path, line): the first row of each function
        for (path, line), spans in table.items():
            rel = os.path.relpath(path, root)
            if not rel.startswith(KEPT):
                continue
            reached = any(ran(blocks, a, b) for a, b in spans)
            per_file = lines.setdefault(rel, {})
            per_file[line] = per_file.get(line, False) or reached
            for a, _ in spans:
                if a not in first_line or line < first_line[a][1]:
                    first_line[a] = (rel, line)
        for name, start, size in functions(image):
            if start not in first_line:
                continue
            rel, line = first_line[start]
            reached = ran(blocks, start, start + 1)
            was = funcs.setdefault(rel, {}).get(name, (line, False))
            funcs[rel][name] = (was[0], was[1] or reached)

    with open(tracefile, "w") as out:
        out.write("TN:guest\n")
        for rel in sorted(lines):
            out.write(f"SF:{os.path.join(root, rel)}\n")
            fs = funcs.get(rel, {})
            for name, (line, _) in sorted(fs.items(), key=lambda kv: kv[1][0]):
                out.write(f"FN:{line},{name}\n")
            for name, (_, reached) in fs.items():
                out.write(f"FNDA:{int(reached)},{name}\n")
            out.write(f"FNF:{len(fs)}\nFNH:{sum(r for _, r in fs.values())}\n")
            for line, reached in sorted(lines[rel].items()):
                out.write(f"DA:{line},{int(reached)}\n")
            out.write(f"LF:{len(lines[rel])}\nLH:{sum(lines[rel].values())}\nend_of_record\n")

    def row(name, lh, lf, fh, ff):
        pct = lambda h, n: f"{100.0 * h / n:5.1f}%" if n else "    -"
        print(f"{name:<28} {lh:>6}/{lf:<6} {pct(lh, lf)}   {fh:>4}/{ff:<4} {pct(fh, ff)}")

    print(f"{'file':<28} {'lines reached':>15}   {'functions reached':>17}")
    totals = {}
    for rel in sorted(lines):
        lh, lf = sum(lines[rel].values()), len(lines[rel])
        fs = funcs.get(rel, {})
        fh, ff = sum(r for _, r in fs.values()), len(fs)
        row(rel, lh, lf, fh, ff)
        top = rel.split("/")[0] + "/" if "/" in rel else rel
        t = totals.setdefault(top, [0, 0, 0, 0])
        for i, v in enumerate((lh, lf, fh, ff)):
            t[i] += v
    print()
    for top in sorted(totals):
        row(top.rstrip("/") + "/ in all" if top.endswith("/") else top, *totals[top])


INSN = re.compile(r"^\s*([0-9a-f]+):\s+(\S+)(?:\s+(?:0x)?([0-9a-f]+)\b)?")
CONDITIONAL = re.compile(r"^(j(?!mp)[a-z]+|loop[a-z]*)$")


def instructions(image):
    """[(address, mnemonic, target or None)] of every instruction, in address order."""
    text = subprocess.run(["llvm-objdump", "-d", "--no-show-raw-insn", image], capture_output=True, text=True,
                          check=True).stdout
    out = []
    for line in text.splitlines():
        m = INSN.match(line)
        if m and line.startswith(" "):
            target = int(m.group(3), 16) if m.group(3) and CONDITIONAL.match(m.group(2)) else None
            out.append((int(m.group(1), 16), m.group(2), target))
    return out


def read_counted(path, image):
    """The blocks {(address, instructions): runs} and edges {(from, to): count} of image's processes."""
    blocks, edges, mine = {}, {}, False
    with open(path) as f:
        for line in f:
            parts = line.split()
            if parts[0] == "process":
                mine = os.path.realpath(" ".join(parts[2:])) == image
            elif mine and parts[0] == "block":
                key = (int(parts[1], 16), int(parts[2]))
                blocks[key] = blocks.get(key, 0) + int(parts[3])
            elif mine and parts[0] == "edge":
                key = (int(parts[1], 16), int(parts[2], 16))
                edges[key] = edges.get(key, 0) + int(parts[3])
    return blocks, edges


def program_main(image, counted, root, tracefile):
    image = os.path.realpath(image)
    blocks, edges = read_counted(counted, image)
    code = instructions(image)
    where = {a: i for i, (a, _, _) in enumerate(code)}
    ran = [0] * len(code)
    full = {}  # block start -> index of its last instruction, when it ran whole
    for (start, n), runs in blocks.items():
        if start not in where:
            continue
        i = where[start]
        for k in range(i, min(i + n, len(code))):
            ran[k] += runs
        full[start] = max(full.get(start, i), min(i + n, len(code)) - 1)
    # Each conditional jump's steps: to its target, and on to the next instruction.
    taken, not_taken = {}, {}
    for start, last in full.items():
        address, _, target = code[last]
        if target is None or last + 1 >= len(code):
            continue
        taken[address] = taken.get(address, 0) + edges.get((start, target), 0)
        not_taken[address] = not_taken.get(address, 0) + edges.get((start, code[last + 1][0]), 0)

    table = line_ranges(image)
    lines, branches, first_line = {}, {}, {}
    for (path, line), spans in table.items():
        count = 0
        for a, b in spans:
            lo = bisect.bisect_left(code, (a,))
            hi = bisect.bisect_left(code, (b,))
            count = max([count] + ran[lo:hi])
            for k in range(lo, hi):
                if code[k][2] is not None:
                    branches.setdefault(path, {}).setdefault(line, []).append(code[k][0])
            if a not in first_line or line < first_line[a][1]:
                first_line[a] = (path, line)
        per_file = lines.setdefault(path, {})
        per_file[line] = max(per_file.get(line, 0), count)
    funcs = {}
    for name, start, _ in functions(image):
        if start in first_line and start in where:
            path, line = first_line[start]
            funcs.setdefault(path, {})[name] = (line, ran[where[start]])

    with open(tracefile, "w") as out:
        out.write("TN:guest\n")
        for path in sorted(lines):
            out.write(f"SF:{path}\n")
            fs = funcs.get(path, {})
            for name, (line, _) in sorted(fs.items(), key=lambda kv: kv[1][0]):
                out.write(f"FN:{line},{name}\n")
            for name, (_, n) in fs.items():
                out.write(f"FNDA:{n},{name}\n")
            out.write(f"FNF:{len(fs)}\nFNH:{sum(1 for _, n in fs.values() if n)}\n")
            found = hit = 0
            for line, sites in sorted(branches.get(path, {}).items()):
                for block, address in enumerate(sites):
                    executed = ran[where[address]] > 0
                    for branch, n in enumerate((taken.get(address, 0), not_taken.get(address, 0))):
                        out.write(f"BRDA:{line},{block},{branch},{n if executed else '-'}\n")
                        found, hit = found + 1, hit + (n > 0)
            out.write(f"BRF:{found}\nBRH:{hit}\n")
            for line, n in sorted(lines[path].items()):
                out.write(f"DA:{line},{n}\n")
            out.write(f"LF:{len(lines[path])}\nLH:{sum(1 for n in lines[path].values() if n)}\nend_of_record\n")
    print(f"{'file':<40} {'lines reached':>15}   {'functions reached':>17}")
    for path in sorted(lines):
        lh, lf = sum(1 for n in lines[path].values() if n), len(lines[path])
        fs = funcs.get(path, {})
        name = os.path.relpath(path, root) if path.startswith(root + "/") else path
        print(f"{name:<40} {lh:>6}/{lf:<6}   {sum(1 for _, n in fs.values() if n):>6}/{len(fs):<6}")


if __name__ == "__main__":
    if sys.argv[1] == "--program":
        program_main(*sys.argv[2:6])
    else:
        main()
