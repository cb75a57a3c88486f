#!/usr/bin/env bash
# --timeline FILE.html: one self-contained page that draws the run, loaded in headless Chromium.
# It asks for nothing outside itself, it says it drew as many tracks, slices and arrows as its
# own JSON holds with no error of its script, a link to a slice shows that slice's arguments (a
# fault's: its backtrace), and its picture holds slices in each colour and arrows in both.
set -euo pipefail
sysroot=$1 host_build=$2
machine=$host_build/sim/machine
sample=$(cd "$(dirname "$0")/.." && pwd)/examples/sample.tar
browser=$(command -v chromium || true)
if [ -z "$browser" ]; then
  echo "skip: no chromium here (apt-get install chromium)"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
headless() { timeout 120 "$browser" --headless --no-sandbox --disable-gpu --user-data-dir="$work/profile" "$@" 2>/dev/null; }

"$machine" cat --machine emulated --timeline "$work/cat.html" "$sample" hello.txt >/dev/null
"$machine" cat --machine emulated --timeline "$work/cat.json" "$sample" hello.txt >/dev/null
if grep -nE '<script[^>]* src=|<link|https?://|@import|url\(' "$work/cat.html"; then
  echo "FAIL the page asks for something outside itself"
  exit 1
fi
headless --dump-dom "file://$work/cat.html" >"$work/dom.html"
headless --dump-dom "file://$work/cat.html#slice=read%20for%20p5" >"$work/dom-slice.html"
headless --window-size=1400,700 --screenshot="$work/shot.png" "file://$work/cat.html" >/dev/null
# A run that faults: the fault drawn, and its backtrace by a link to it.
debuggee=$(dirname "$sysroot")/tests/guest/debuggee.elf
"$machine" run --timeline "$work/fault.html" "$debuggee" >/dev/null 2>&1 || true
headless --dump-dom "file://$work/fault.html#slice=fault:%20write%20to%20unmapped%20address%200x0" >"$work/dom-fault.html"

python3 - "$work" <<'PY'
import html, json, re, struct, sys, zlib
work = sys.argv[1]
page = open(work + "/cat.html").read()
doc = json.loads(re.search(r'<script type="application/json" id="timeline">(.*?)</script>', page, re.S)[1])
assert doc == json.load(open(work + "/cat.json")) | {"otherData": doc["otherData"]}, "the page holds another run"
events = doc["traceEvents"]
tracks = sum(1 for e in events if e["ph"] == "M" and e["name"] == "thread_name")
slices = sum(1 for e in events if e["ph"] == "X")
arrows = len({e["id"] for e in events if e["ph"] == "s"} & {e["id"] for e in events if e["ph"] == "f"})
status = re.search(r'id="status">([^<]*)<', open(work + "/dom.html").read())[1]
assert status == "drawn: %d tracks, %d slices, %d arrows, 0 faults" % (tracks, slices, arrows), status
assert arrows > 10 and tracks >= 6, (tracks, arrows)

# The link to a slice: its name, track and arguments in the box, and nothing in it without one.
dom = open(work + "/dom-slice.html").read()
box = html.unescape(re.search(r'<div id="detail"[^>]*>(.*?)</div>', dom, re.S)[1])
read = next(e for e in events if e["ph"] == "X" and e["name"] == "read for p5")
procs = {e["pid"]: e["args"]["name"] for e in events if e["ph"] == "M" and e["name"] == "process_name"}
threads = {(e["pid"], e["tid"]): e["args"]["name"] for e in events if e["ph"] == "M" and e["name"] == "thread_name"}
head = "read for p5\n%s: %s\nbegins at %s, lasts %s guest instructions\n" % (
    procs[read["pid"]], threads[(read["pid"], read["tid"])], read["ts"] / 100, read["dur"] / 100)
assert box.startswith(head.replace(".0,", ",").replace(".0 ", " ")), (box, head)
assert json.loads(box[box.index("{"):]) == read["args"] == {"caller": 5}, box
assert re.search(r'<div id="detail"[^>]*>\s*</div>', open(work + "/dom.html").read()), "a box without a link"

dom = open(work + "/dom-fault.html").read()
assert re.search(r'id="status">drawn: \d+ tracks, \d+ slices, \d+ arrows, 1 faults<', dom), dom[-2000:]
box = html.unescape(re.search(r'<div id="detail"[^>]*>(.*?)</div>', dom, re.S)[1])
assert box.startswith("fault: write to unmapped address 0x0\ndebuggee: main\n"), box
assert re.search(r"#0 0x[0-9a-f]{8} in crash \S+debuggee\.c:\d+:\d+\n +#1 0x[0-9a-f]{8} in main ", box), box

# The picture: an 8-bit RGB(A) PNG, decoded here; pixels of each slice colour and arrow colour.
data = open(work + "/shot.png", "rb").read()
assert data[:8] == b"\x89PNG\r\n\x1a\n"
at, chunks = 8, {}
while at < len(data):
    n, kind = struct.unpack(">I4s", data[at:at + 8])
    chunks.setdefault(kind, b"")
    chunks[kind] += data[at + 8:at + 8 + n]
    at += 12 + n
width, height, depth, colour = struct.unpack(">IIBB", chunks[b"IHDR"][:10])
assert depth == 8 and colour in (2, 6), (depth, colour)
bpp = 3 if colour == 2 else 4
raw, stride, rows, prev = zlib.decompress(chunks[b"IDAT"]), width * bpp, [], bytearray(width * bpp)
for y in range(height):
    kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
    for i in range(stride):
        a = line[i - bpp] if i >= bpp else 0
        b, c = prev[i], prev[i - bpp] if i >= bpp else 0
        p = a + b - c
        pred = [0, a, b, (a + b) // 2, a if abs(p - a) <= abs(p - b) and abs(p - a) <= abs(p - c) else b if abs(p - b) <= abs(p - c) else c][kind]
        line[i] = (line[i] + pred) & 255
    rows.append(bytes(line))
    prev = line
seen = {}
for line in rows:
    for i in range(0, stride, bpp):
        px = line[i:i + 3]
        seen[px] = seen.get(px, 0) + 1
for name, rgb in (("thread slices", "c9dcf0"), ("kernel calls", "e8a33d"), ("native slices", "8fc98f"),
                  ("request arrows", "1f5fa8"), ("reply arrows", "b8322a")):
    assert seen.get(bytes.fromhex(rgb), 0) > 20, (name, seen.get(bytes.fromhex(rgb), 0))
print("timeline page: %d tracks, %d slices and %d arrows drawn in headless Chromium, a slice's arguments by link"
      % (tracks, slices, arrows))
PY
