#!/usr/bin/env python3
"""Draws a timeline file of the machine (--timeline) as a PNG: one row a track, its slices as
boxes (nested ones lower and darker), the RPC arrows as lines. The whole run on top, titled with
its command line, and below it, where the run has one, the first "read" a handler of arcvol
served, from its caller's call to the reply. (The page of --timeline FILE.html draws the same
and can be zoomed; this draws a picture without a browser.)

    ./arcvol.sh cat --timeline cat.json examples/sample.tar
    python3 doc/timeline_picture.py cat.json doc/timeline.png

It writes SVG and has rsvg-convert make the PNG of it (apt-get install librsvg2-bin: only
redrawing the picture needs it, so the front door does not install it).
"""
import json
import subprocess
import sys
from xml.sax.saxutils import escape

WIDTH, LABEL, ROW, TOP = 1500, 230, 22, 34
SUB = 100  # the file counts hundredths of a guest instruction
COLOURS = {"thread": "#c9dcf0", "kernel": "#e8a33d", "rpc": "#8fc98f"}
ARROWS = {"request": "#1f5fa8", "reply": "#b8322a"}


def load(path):
    doc = json.load(open(path))
    events = doc["traceEvents"]
    names = {(e["pid"], e["tid"]): e["args"]["name"] for e in events if e["ph"] == "M" and e["name"] == "thread_name"}
    procs = {e["pid"]: e["args"]["name"] for e in events if e["ph"] == "M" and e["name"] == "process_name"}
    slices = [e for e in events if e["ph"] == "X"]
    flows = {}
    for e in events:
        if e["ph"] in "sf":
            flows.setdefault(e["id"], {})[e["ph"]] = e
    tracks = sorted(names, key=lambda k: (k[0], k[1]))
    run = doc["otherData"].get("run", path)
    return run, tracks, names, procs, slices, [f for f in flows.values() if "s" in f and "f" in f]


def depths(slices):
    """The nesting depth of each slice on its track."""
    out, by_track = {}, {}
    for s in slices:
        by_track.setdefault((s["pid"], s["tid"]), []).append(s)
    for ss in by_track.values():
        stack = []
        for s in sorted(ss, key=lambda s: (s["ts"], -s["dur"])):
            while stack and stack[-1]["ts"] + stack[-1]["dur"] <= s["ts"]:
                stack.pop()
            out[id(s)] = len(stack)
            stack.append(s)
    return out


def panel(svg, y0, title, window, tracks, names, procs, slices, flows, depth):
    begin, end = window
    scale = (WIDTH - LABEL - 20) / (end - begin)
    x = lambda ts: LABEL + (ts - begin) * scale
    rows = {t: i for i, t in enumerate(tracks)}
    svg.append('<text x="10" y="%d" font-size="15" font-weight="bold">%s</text>' % (y0 - 12, escape(title)))
    for t, i in rows.items():
        y = y0 + i * ROW
        svg.append('<rect x="0" y="%d" width="%d" height="%d" fill="%s"/>' % (y, WIDTH, ROW, "#f6f6f6" if i % 2 else "#ffffff"))
        label = "%s: %s" % (procs.get(t[0], t[0]), names[t]) if names[t] != procs.get(t[0]) else names[t]
        svg.append('<text x="6" y="%d" font-size="11">%s</text>' % (y + 15, escape(label[:38])))
    for s in slices:
        a, b = max(s["ts"], begin), min(s["ts"] + s["dur"], end)
        if b < begin or a > end:
            continue
        d = depth[id(s)]
        y = y0 + rows[(s["pid"], s["tid"])] * ROW + 2 + 3 * d
        w = max((b - a) * scale, 1.5)
        svg.append('<rect x="%.1f" y="%d" width="%.1f" height="%d" fill="%s" stroke="#555" stroke-width="0.3"/>' %
                   (x(a), y, w, ROW - 4 - 3 * d, COLOURS.get(s["cat"], "#bbb")))
        if w > 7 * len(s["name"]):
            svg.append('<text x="%.1f" y="%d" font-size="10">%s</text>' % (x(a) + 3, y + 12, escape(s["name"])))
    for f in flows:
        s, e = f["s"], f["f"]
        if not (begin <= s["ts"] <= end):
            continue
        y1 = y0 + rows[(s["pid"], s["tid"])] * ROW + ROW / 2
        y2 = y0 + rows[(e["pid"], e["tid"])] * ROW + ROW / 2
        kind = s["name"].split()[0]
        side = -1.5 if kind == "request" else 1.5  # a request and its reply often share an instant
        svg.append('<line x1="%.1f" y1="%.1f" x2="%.1f" y2="%.1f" stroke="%s" stroke-width="1" marker-end="url(#%s)"/>' %
                   (x(s["ts"]) + side, y1, x(e["ts"]) + side, y2, ARROWS[kind], kind))
    y = y0 + len(rows) * ROW + 14
    for k in range(6):
        ts = begin + (end - begin) * k / 5
        svg.append('<text x="%.1f" y="%d" font-size="10" fill="#444">%d</text>' %
                   (x(ts) - (30 if k == 5 else 0), y, ts / SUB))
    svg.append('<text x="6" y="%d" font-size="10" fill="#444">guest instructions</text>' % y)
    return y + 40


def main():
    source, png = sys.argv[1], sys.argv[2]
    run_name, tracks, names, procs, slices, flows = load(source)
    depth = depths(slices)
    run = (min(s["ts"] for s in slices), max(s["ts"] + s["dur"] for s in slices))
    panels = [("%s: the whole run (%d instructions); requests blue, replies red" % (run_name, (run[1] - run[0]) / SUB),
               run)]
    first_read = next((f for f in flows if f["s"]["name"] == "request read" and procs.get(f["f"]["pid"]) == "arcvol"),
                      None)
    if first_read:
        handler = next(s for s in slices if (s["pid"], s["tid"]) == (first_read["f"]["pid"], first_read["f"]["tid"])
                       and s["cat"] == "thread")
        call = next(s for s in slices if (s["pid"], s["tid"]) == (first_read["s"]["pid"], first_read["s"]["tid"])
                    and s["ts"] < first_read["s"]["ts"] < s["ts"] + s["dur"] and s["cat"] == "kernel")
        margin = call["dur"] * 0.08
        panels.append(("the first read: %s, in %s" % (call["name"], names[(handler["pid"], handler["tid"])]),
                       (call["ts"] - margin, call["ts"] + call["dur"] + margin)))
    height = len(panels) * (len(tracks) * ROW + 80) + TOP
    svg = ['<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" font-family="DejaVu Sans, sans-serif">' %
           (WIDTH, height), '<rect width="100%" height="100%" fill="white"/>', "<defs>"]
    for kind, colour in ARROWS.items():
        svg.append('<marker id="%s" markerWidth="6" markerHeight="6" refX="5" refY="3" orient="auto">'
                   '<path d="M0,0 L6,3 L0,6 z" fill="%s"/></marker>' % (kind, colour))
    svg.append("</defs>")
    y = TOP
    for title, window in panels:
        y = panel(svg, y, title, window, tracks, names, procs, slices, flows, depth)
    svg.append("</svg>")
    subprocess.run(["rsvg-convert", "-o", png], input="\n".join(svg).encode(), check=True)


if __name__ == "__main__":
    main()
