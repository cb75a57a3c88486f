// The page a timeline is viewed in offline: everything in one file, the timeline's own JSON
// inside it, drawn on a canvas by the script below: a row for each track (the process and the
// thread), slices nested by depth, an arrow for every RPC request and reply, the wheel zooming
// about the pointer, a drag panning, a click showing a slice's arguments (so does a link to
// PAGE.html#slice=NAME).
#include <sstream>

#include "timeline.h"

namespace sim {

namespace {

// The page is three literals with two variable parts between them: this one ends inside the open
// title element, and the next begins by closing it, so both sides of a seam must change together.
// As raw strings with an empty delimiter, they end at the first closing parenthesis directly
// followed by a double quote, so the page text may not hold that pair.
const char kHead[] = R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>)";

// The script element left open at the end holds the JSON as data: the browser does not run that
// type, and the drawing script finds it by its id. The error listener has a script of its own
// ahead of the data, so it is registered before the drawing script is parsed and run.
const char kBody[] = R"(</title>
<style>
body { margin: 0; font: 12px sans-serif; }
#bar { padding: 4px 8px; background: #eee; border-bottom: 1px solid #ccc; }
#view { display: block; width: 100%; cursor: grab; }
#detail { position: fixed; right: 8px; bottom: 8px; max-width: 40%; background: #fffbe6; border: 1px solid #cc9;
          padding: 6px; white-space: pre-wrap; font-family: monospace; display: none; }
</style></head><body>
<div id="bar"><b id="title"></b> &mdash; wheel: zoom, drag: pan, click a slice: its arguments (or open
PAGE.html#slice=NAME), double-click: all
&mdash; <span id="status">drawing</span></div>
<canvas id="view"></canvas><div id="detail"></div>
<script>
// Any error of the page's own script, said where the page says it drew.
window.addEventListener("error", e => { document.getElementById("status").textContent = "error: " + e.message; });
</script>
<script type="application/json" id="timeline">)";

// Relies on what write() emits: a slice needs a thread_name event for its pid and tid or it has no
// row, categories pick the colours, a flow name starting with "reply" sets an arrow's colour and
// side, and dividing by 100 undoes kSubticks. Levels come from a stack of open slices, which needs
// the longer-first sort: 0 to 100, 4 to 10 and 12 to 20 get levels 0, 1 and 1. The wheel scales
// both edges about the pointer: a view of 0 to 1000 zoomed in at 400 becomes 80 to 880.
const char kScript[] = R"(</script>
<script>
"use strict";
const doc = JSON.parse(document.getElementById("timeline").textContent);
const events = doc.traceEvents;
const procs = {}, names = {}, order = {};
for (const e of events) {
  if (e.ph !== "M") continue;
  if (e.name === "process_name") procs[e.pid] = e.args.name;
  if (e.name === "thread_name") names[e.pid + "/" + e.tid] = e.args.name;
  if (e.name === "thread_sort_index") order[e.pid + "/" + e.tid] = e.args.sort_index;
}
const keys = Object.keys(names).sort((a, b) => {
  const [pa, ta] = a.split("/").map(Number), [pb, tb] = b.split("/").map(Number);
  return pa - pb || (order[a] ?? ta) - (order[b] ?? tb);
});
const ROW = 16, LABEL = 230;
const tracks = keys.map(k => ({key: k, slices: [], depth: 1, y: 0}));
const byKey = Object.fromEntries(tracks.map(t => [t.key, t]));
// Slices, and the instants of faults as slices of no length.
const slices = events.filter(e => e.ph === "X" || e.ph === "i")
                   .map(e => ({e, begin: e.ts, end: e.ts + (e.dur || 0), level: 0}));
for (const s of slices) byKey[s.e.pid + "/" + s.e.tid].slices.push(s);
let y = 0;
for (const t of tracks) {
  t.slices.sort((a, b) => a.begin - b.begin || b.end - a.end);
  const open = [];
  for (const s of t.slices) {
    while (open.length && open[open.length - 1].end <= s.begin) open.pop();
    s.level = open.length;
    open.push(s);
    t.depth = Math.max(t.depth, open.length);
  }
  t.y = y;
  y += t.depth * ROW + 6;
}
const height = y + 30;
// Each arrow between the innermost slices that hold its two ends.
const ends = {};
for (const e of events) if (e.ph === "s" || e.ph === "f") (ends[e.id] = ends[e.id] || {})[e.ph] = e;
function inner(e) {
  let best = null;
  for (const s of byKey[e.pid + "/" + e.tid].slices)
    if (s.begin <= e.ts && e.ts <= s.end && (!best || s.level > best.level)) best = s;
  return best;
}
const arrows = [];
for (const id in ends) {
  const {s, f} = ends[id];
  if (!s || !f) continue;
  const from = inner(s), to = inner(f);
  if (from && to) arrows.push({name: s.name, at: s.ts, from, to, reply: s.name.startsWith("reply")});
}
const first = Math.min(...slices.map(s => s.begin)), last = Math.max(...slices.map(s => s.end));
let t0 = first, t1 = last;
const canvas = document.getElementById("view"), ctx = canvas.getContext("2d");
const colours = {thread: "#c9dcf0", kernel: "#e8a33d", rpc: "#8fc98f", fault: "#e00000"};
const trackOf = new Map();
for (const t of tracks) for (const s of t.slices) trackOf.set(s, t);
function x(ts) { return LABEL + (ts - t0) * (canvas.width - LABEL - 10) / (t1 - t0); }
function yOf(s) { return 24 + trackOf.get(s).y + s.level * ROW; }
function draw() {
  canvas.width = canvas.clientWidth;
  canvas.height = height;
  ctx.fillStyle = "#fff";
  ctx.fillRect(0, 0, canvas.width, canvas.height);
  ctx.font = "11px sans-serif";
  tracks.forEach((t, i) => {
    ctx.fillStyle = i % 2 ? "#f6f6f6" : "#fff";
    ctx.fillRect(0, 24 + t.y - 3, canvas.width, t.depth * ROW + 6);
  });
  ctx.save();
  ctx.beginPath();
  ctx.rect(LABEL, 0, canvas.width - LABEL, canvas.height);
  ctx.clip();
  for (const s of slices) {
    if (s.end < t0 || s.begin > t1) continue;
    const a = x(s.begin), w = Math.max(x(s.end) - a, s.e.ph === "i" ? 5 : 1);
    ctx.fillStyle = colours[s.e.cat] || "#bbb";
    ctx.fillRect(a, yOf(s), w, ROW - 2);
    ctx.strokeStyle = "#666";
    ctx.strokeRect(a, yOf(s), w, ROW - 2);
    if (w > 30) {
      ctx.fillStyle = "#000";
      ctx.fillText(s.e.name.slice(0, Math.floor(w / 6)), Math.max(a, LABEL) + 2, yOf(s) + 11);
    }
  }
  for (const r of arrows) {
    if (r.at < t0 || r.at > t1) continue;
    // A request and its reply often share an instant: each to a side of it.
    const ax = x(r.at) + (r.reply ? 2 : -2), y1 = yOf(r.from) + ROW / 2, y2 = yOf(r.to) + ROW / 2;
    ctx.strokeStyle = ctx.fillStyle = r.reply ? "#b8322a" : "#1f5fa8";
    ctx.beginPath();
    ctx.moveTo(ax, y1);
    ctx.lineTo(ax, y2);
    ctx.stroke();
    const d = y2 > y1 ? -6 : 6;
    ctx.beginPath();
    ctx.moveTo(ax, y2);
    ctx.lineTo(ax - 3, y2 + d);
    ctx.lineTo(ax + 3, y2 + d);
    ctx.fill();
  }
  ctx.restore();
  ctx.fillStyle = "#000";
  for (const t of tracks) {
    const [pid] = t.key.split("/");
    const name = names[t.key], proc = procs[pid] || pid;
    ctx.fillText((name === proc ? name : proc + ": " + name).slice(0, 36), 4, 24 + t.y + 11);
  }
  // The axis in the clock's own ticks: the file counts hundredths of them.
  ctx.fillStyle = "#444";
  ctx.fillText(doc.otherData.clock, 4, 14);
  for (let k = 0; k <= 5; k++) {
    const ts = t0 + (t1 - t0) * k / 5;
    ctx.fillText(String(Math.round(ts / 100)), x(ts) - (k === 5 ? 40 : 0), 14);
  }
}
let drag = null;
canvas.addEventListener("wheel", ev => {
  ev.preventDefault();
  const at = t0 + (ev.offsetX - LABEL) * (t1 - t0) / (canvas.width - LABEL - 10);
  const k = ev.deltaY < 0 ? 0.8 : 1.25;
  t0 = at - (at - t0) * k;
  t1 = at + (t1 - at) * k;
  draw();
}, {passive: false});
canvas.addEventListener("mousedown", ev => { drag = {x: ev.offsetX, t0, t1, moved: false}; });
canvas.addEventListener("mousemove", ev => {
  if (!drag) return;
  const dt = (ev.offsetX - drag.x) * (drag.t1 - drag.t0) / (canvas.width - LABEL - 10);
  drag.moved = drag.moved || Math.abs(ev.offsetX - drag.x) > 2;
  t0 = drag.t0 - dt;
  t1 = drag.t1 - dt;
  draw();
});
canvas.addEventListener("mouseup", ev => {
  const click = drag && !drag.moved;
  drag = null;
  if (click) show(ev.offsetX, ev.offsetY);
});
canvas.addEventListener("dblclick", () => { t0 = first; t1 = last; draw(); });
function show(px, py) {
  describe(slices.filter(s => x(s.begin) <= px && px <= Math.max(x(s.end), x(s.begin) + 5) &&
                              yOf(s) <= py && py <= yOf(s) + ROW).pop());
}
function describe(hit) {
  const detail = document.getElementById("detail");
  if (!hit) { detail.style.display = "none"; return; }
  const t = trackOf.get(hit);
  detail.textContent = hit.e.name + "\n" + (procs[hit.e.pid] || hit.e.pid) + ": " + names[t.key] +
                       "\nbegins at " + hit.begin / 100 + ", lasts " + (hit.end - hit.begin) / 100 + " " +
                       doc.otherData.clock + "\n" + JSON.stringify(hit.e.args, null, 1).replace(/\\n/g, "\n    ");
  detail.style.display = "block";
}
// A link to a slice: PAGE.html#slice=NAME opens with the first slice of that name described.
const wanted = decodeURIComponent(location.hash).match(/^#slice=(.*)$/);
if (wanted) describe(slices.find(s => s.e.name === wanted[1]));
window.addEventListener("resize", draw);
draw();
document.getElementById("title").textContent = document.title;
document.getElementById("status").textContent =
    "drawn: " + tracks.length + " tracks, " + slices.filter(s => s.e.ph === "X").length + " slices, " +
    arrows.length + " arrows, " + slices.filter(s => s.e.ph === "i").length + " faults";
</script></body></html>
)";

// The file's JSON, made safe inside a script element: no "</" that could end it.
std::string in_script(const std::string& json) {
  // Only string contents can hold the pair, since the JSON's own punctuation has no '<' and
  // json_string() passes both characters through. Within a string, JSON reads an escaped slash as
  // a plain one, so JSON.parse gives back the same name.
  std::string out;
  for (size_t i = 0; i < json.size(); ++i) {
    // Copied before the test, so that an added backslash lands between the '<' and the '/', which
    // the next round copies.
    out += json[i];
    // The bound keeps the look ahead inside the text: a '<' at the very end is copied alone.
    // "x</y" comes out as "x<\/y", and "x<y" is unchanged.
    if (json[i] == '<' && i + 1 < json.size() && json[i + 1] == '/') out += "\\";
  }
  return out;
}

// Meant for element text, not attribute values: quotes pass unchanged. The ampersand is replaced
// because a title's content is still read for character references, and a run that spells one out
// would otherwise show the character it names.
std::string escaped_html(const std::string& s) {
  std::string out;
  // One pass over the input, so the ampersand of a replacement is not itself replaced. The string
  // made from c gives the branches a common type; a bare char would not combine with the literals.
  for (char c : s) out += c == '<' ? "&lt;" : c == '>' ? "&gt;" : c == '&' ? "&amp;" : std::string(1, c);
  return out;
}

}  // namespace

// The run goes in twice, escaped for each place: as HTML text in the title, which the script
// copies into the bar, and through write() as a JSON string in the metadata. An empty run leaves
// the title empty and the metadata without a "run" entry.
void Timeline::write_page(std::ostream& out, const std::string& run) {
  std::ostringstream json;
  // Changes the timeline as well as reading it: write() takes a new point and gives each slice
  // still open an end that stays. With that point at 400 the slice ends at 402, and a later
  // close() leaves it so.
  write(json, run);
  // The script must follow the data, because it looks up and parses the timeline element as soon
  // as it runs.
  out << kHead << escaped_html(run) << kBody << in_script(json.str()) << kScript;
}

}  // namespace sim
