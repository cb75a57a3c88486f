#!/usr/bin/env python3
"""Guest line coverage: the blocks the machine ran, mapped to source lines.

    guest_coverage.py BLOCKS SOURCE_ROOT TRACEFILE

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


if __name__ == "__main__":
    main()
