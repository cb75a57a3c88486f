#!/usr/bin/env bash
# The timeline of one cat of the sample, checked against the --trace lines of the same run: the
# file parses as JSON, every slice nests in its track, there is one request arrow for every RPC
# the trace prints and one reply arrow for every reply, and each arrow joins the call and the
# handler (or native service) that served it, in the order the trace shows them. On the native
# machine the same, with times in microseconds.
set -euo pipefail
sysroot=$1 host_build=$2
source "$(dirname "$0")/machine_kind.sh"
machine=$host_build/sim/machine
sample=$(cd "$(dirname "$0")/.." && pwd)/examples/sample.tar
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

began=$(date +%s%N)
"$machine" cat "${on[@]}" "${bound[@]}" --trace --timeline "$work/cat.json" "$sample" >"$work/out" 2>"$work/trace"
took_us=$((($(date +%s%N) - began) / 1000))
"$machine" cat "${on[@]}" "${bound[@]}" "$sample" 2>/dev/null | cmp - "$work/out" ||
  { echo "cat printed other bytes with --timeline"; exit 1; }
# run, ls and mount take it too; each of these files is checked the same way below.
"$machine" run "${on[@]}" "${bound[@]}" --timeline "$work/run.json" "$sysroot/bin/hello.elf" 2>/dev/null
"$machine" ls "${on[@]}" "${bound[@]}" --timeline "$work/ls.json" "$sample" >/dev/null 2>&1

python3 - "$work" "$machine_kind" "$took_us" <<'EOF'
import json, re, sys
work, machine_kind, took_us = sys.argv[1], sys.argv[2], int(sys.argv[3])
SUB = 100  # the file's times are kept in hundredths of a tick
CLOCK = {"emulated": "guest instructions", "native": "microseconds"}[machine_kind]

def check(path, trace_lines=None):
    with open(path) as f:
        doc = json.load(f)
    assert doc["otherData"]["clock"] == CLOCK, doc["otherData"]
    events = doc["traceEvents"]
    def t(v):  # exact: every time a whole number of subticks, as a viewer reads it without rounding
        assert isinstance(v, int), ("a time that is not a whole number", v)
        return v
    names, threads = {}, {}
    for e in events:
        if e["ph"] == "M" and e["name"] == "process_name": names[e["pid"]] = e["args"]["name"]
        if e["ph"] == "M" and e["name"] == "thread_name": threads[(e["pid"], e["tid"])] = e["args"]["name"]
    slices = [e for e in events if e["ph"] == "X"]
    assert slices, path
    for s in slices:
        s["b"], s["e"] = t(s["ts"]), t(s["ts"]) + t(s["dur"])
        assert s["e"] > s["b"], ("a slice without width", s)
        assert (s["pid"], s["tid"]) in threads, ("a slice on a track without a name", s)
    # Nesting: on each track, by start and the longer first, a slice lies inside the innermost
    # open one or after it.
    by_track = {}
    for s in slices: by_track.setdefault((s["pid"], s["tid"]), []).append(s)
    for track, ss in by_track.items():
        ss.sort(key=lambda s: (s["b"], -s["e"]))
        stack = []
        for s in ss:
            while stack and stack[-1]["e"] <= s["b"]: stack.pop()
            assert not stack or s["e"] <= stack[-1]["e"], ("overlap on", threads[track], stack[-1], s)
            stack.append(s)
    # Flows: one start and one end per id, ids never reused, both ends inside a slice of their
    # track, the end bound to its enclosing slice.
    flows = {}
    for e in events:
        if e["ph"] in "sf": flows.setdefault(e["id"], []).append(e)
    def inner(e):  # the innermost slice of e's track that holds e's time strictly inside
        at = t(e["ts"])
        holding = [s for s in by_track.get((e["pid"], e["tid"]), []) if s["b"] < at < s["e"]]
        assert holding, ("a flow end outside every slice", e)
        return min(holding, key=lambda s: s["e"] - s["b"])
    joined = []
    for fid in sorted(flows):
        pair = flows[fid]
        assert [e["ph"] for e in pair] == ["s", "f"] and pair[1].get("bp") == "e", pair
        assert pair[0]["name"] == pair[1]["name"] and pair[0]["cat"] == pair[1]["cat"], pair
        joined.append((pair[0]["name"], inner(pair[0]), inner(pair[1])))
    return names, threads, joined

names, threads, joined = check(work + "/cat.json")
if machine_kind == "native":  # real time: the whole timeline lies within the time the command took
    span = max(e["ts"] + e["dur"] for e in json.load(open(work + "/cat.json"))["traceEvents"] if e["ph"] == "X")
    assert 0 < span <= took_us * SUB, (span, took_us)
assert {"arcvol", "arccat", "VFS server", "device driver", "host"} <= set(names.values()), names
assert "handler read for p5" in threads.values(), threads.values()

# What the trace says, in its order: every RPC sent (by a guest or natively) and every reply.
sent, replies = [], []
for line in open(work + "/trace"):
    m = re.match(r'\[p(\d+) (?:t\d+|native)\] rpc(?:_call)?\((\d+), "([^"]*)"\) request', line)
    if m: sent.append((int(m[1]), int(m[2]), m[3]))
    m = re.match(r'\[p(\d+) t\d+\] rpc_return\("([^"]*)"\) reply', line) or \
        re.match(r'\[p(\d+) native\] reply "([^"]*)"', line)
    if m: replies.append((int(m[1]), m[2]))
requests = [(n, a, b) for n, a, b in joined if n.startswith("request ")]
answers = [(n, a, b) for n, a, b in joined if n.startswith("reply ")]
assert len(requests) == len(sent) and len(requests) > 10, (len(requests), len(sent))
assert len(answers) == len(replies), (len(answers), len(replies))

# Each request arrow leaves the caller's call (a guest's rpc_call, a native's rpc) to the server
# and ends in the slice of the handler that served it: on the server's track, named for the RPC
# and its caller ("read for p5", on the track "handler read for p5" of a guest server).
for (name, call, served), (caller, server, rpc) in zip(requests, sent):
    assert name == "request " + rpc, (name, rpc)
    assert call["pid"] == caller and call["args"]["to"] == server, (call, caller, server)
    assert call["name"] in ("rpc_call " + rpc, "rpc %s to p%d" % (rpc, server)), call
    assert served["pid"] == server and served["name"] == "%s for p%d" % (rpc, caller), (served, caller)
    track = threads[(served["pid"], served["tid"])]
    assert track in ("handler %s for p%d" % (rpc, caller), names[server]) or track.startswith(names[server] + " ("), track
# Each reply arrow leaves the handler's rpc_return (or the native service's slice) and ends in
# the caller's call while it waits.
for (name, reply, call), (server, rpc) in zip(answers, replies):
    assert name == "reply " + rpc and reply["pid"] == server, (name, reply, server, rpc)
    assert reply["name"] == "rpc_return " + rpc or reply["name"].startswith(rpc + " for p"), reply
    assert call["args"]["to"] == server and call["name"] in ("rpc_call " + rpc, "rpc %s to p%d" % (rpc, server)), call

for other in ("run", "ls"):
    n, th, j = check(work + "/%s.json" % other)
    assert "arcvol" in n.values() and j, other
print("timeline of cat on the %s machine: slices nest on all %d tracks; %d request and %d reply arrows match the trace" %
      (machine_kind, len(threads), len(requests), len(answers)))
EOF
