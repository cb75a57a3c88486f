#!/usr/bin/env bash
# Sparse members as each writer stores them (GNU tar's old 'S' form with extension blocks, pax
# 0.0, 0.1 and 1.0, bsdtar's default), of files with data at the start, in the middle, at the end,
# in many runs and none at all: through cat (the whole archive and each member) and through the
# mount (sizes, bytes, reads across a hole's edge) against what tar -x makes of the same archive.
# Maps that cannot be read, or point past the data stored, are refused in one line, never zeros.
set -uo pipefail
sysroot=$1 host_build=$2
source "$(dirname "$0")/machine_kind.sh"
source "$(dirname "$0")/archive_scratch.sh"

# The files, sparse on disk: a run of data written at each offset given, in a file of SIZE bytes.
tree=$work/tree
mkdir -p "$tree/dir"
sparse_file() {
  local path=$tree/$1 size=$2
  shift 2
  truncate -s "$size" "$path"
  for at in "$@"; do head -c 5000 /dev/urandom | dd of="$path" bs=4096 seek="$at" oflag=seek_bytes conv=notrunc status=none; done
}
sparse_file lead 3000000 0
sparse_file dir/middle 5000000 2000000
sparse_file tail 4000000 3990000
sparse_file allhole 3000000
sparse_file many 2000000 0 200000 400000 600000 800000 1000000 1200000 1990000
files=(lead dir/middle tail allhole many)
[ "$(du -k "$tree/allhole" | cut -f1)" -lt 100 ] || { echo "SKIP: $work keeps no holes"; exit 77; }

# Each writer's archive. "many" comes last: its GNU map takes extension blocks, which arcvol's
# walk does not step over.
tar -C "$tree" --sparse --format=gnu -cf "$work/gnu.tar" "${files[@]}"
for v in 0.0 0.1 1.0; do
  tar -C "$tree" --sparse --format=pax --sparse-version=$v -cf "$work/pax$v.tar" "${files[@]}"
done
archives=(gnu.tar pax0.0.tar pax0.1.tar pax1.0.tar)
command -v bsdtar >/dev/null && bsdtar -C "$tree" -cf "$work/bsdtar.tar" "${files[@]}" && archives+=(bsdtar.tar)

# The name arcvol indexes each file's member under: its header's name field, a pax writer's
# GNUSparseFile.N/ included.
indexed_name() {
  "$machine" ls --index "${on[@]}" "$1" | awk -v f="$2" '$3 != "x" { n = $4; b = n; sub(/^.*\//, "", b)
    if (b == f) print n }'
}

for a in "${archives[@]}"; do
  archive=$work/$a
  [ "$(stat -c %s "$archive")" -lt 1000000 ] || { fail "$a: stores the holes ($(stat -c %s "$archive") bytes)"; continue; }
  x=$work/x-${a%.tar}
  mkdir -p "$x" && tar -C "$x" -xf "$archive"
  # cat of the whole archive prints every file in archive order; GNU's "many" follows no member.
  "$machine" cat "${on[@]}" "$archive" >"$work/cat.out" 2>"$work/cat.err"
  status=$?
  if [ $status = 0 ] && cmp -s "$work/cat.out" <(tar -xOf "$archive"); then ok "$a: cat of the archive is tar -xO's bytes"
  else fail "$a: cat of the archive: status $status, $(cmp "$work/cat.out" <(tar -xOf "$archive") 2>&1) $(head -3 "$work/cat.err")"; fi
  for f in "${files[@]}"; do
    name=$(indexed_name "$archive" "$(basename "$f")")
    "$machine" cat "${on[@]}" "$archive" "$name" >"$work/one.out" 2>"$work/one.err"
    status=$?
    if [ $status = 0 ] && cmp -s "$work/one.out" "$tree/$f"; then ok "$a: cat $name"
    else fail "$a: cat $name: status $status, $(cmp "$work/one.out" "$tree/$f" 2>&1) $(head -3 "$work/one.err")"; fi
  done

  # ls lists each sparse file as tar -tv does: its real name and size.
  columns() { sed -E 's/^(\S+) +(\S+) +(\S+) +(\S+) +(\S+) /\1 \2 \3 \4 \5 /' "$@"; }
  "$machine" ls "${on[@]}" "$archive" >"$work/ls.out" 2>"$work/ls.err"
  status=$?
  if [ $status = 0 ] && [ ! -s "$work/ls.err" ] && cmp -s <(columns "$work/ls.out") <(tar -tvf "$archive" | columns) &&
    grep -q " 5000000 .* dir/middle$" "$work/ls.out"; then ok "$a: ls lists what tar -tv lists, real sizes and names"
  else fail "$a: ls: status $status, $(diff <(columns "$work/ls.out") <(tar -tvf "$archive" | columns) | head -6) $(head -3 "$work/ls.err")"; fi

  dir=$work/mnt-${a%.tar}
  mkdir -p "$dir"
  "$machine" mount "${on[@]}" "$archive" "$dir" >"$work/mount.log" 2>&1 &
  pid=$!
  pids+=("$pid")
  for _ in $(seq 100); do mountpoint -q "$dir" && break; kill -0 $pid 2>/dev/null || break; sleep 0.05; done
  if ! mountpoint -q "$dir"; then
    grep -qiE 'permission|not permitted|fuse: device not found|/dev/fuse' "$work/mount.log" &&
      { echo "SKIP: FUSE mounts are not permitted here: $(head -1 "$work/mount.log")"; exit 77; }
    fail "$a: the mount did not come up: $(cat "$work/mount.log")"
    continue
  fi
  if out=$(diff -r "$x" "$dir" 2>&1); then ok "$a: diff -r of the mount against tar -x finds no difference"
  else fail "$a: diff -r: $out"; fi
  for f in "${files[@]}"; do
    [ "$(stat -c %s "$dir/$f")" = "$(stat -c %s "$tree/$f")" ] || fail "$a: $f is $(stat -c %s "$dir/$f") bytes"
  done
  # Reads that start and end at odd places, each crossing the edge of a run of data.
  python3 - "$dir" "$tree" <<'PY' && ok "$a: reads across the edges of holes" || fail "$a: reads across the edges of holes"
import os, sys
mnt, tree = sys.argv[1:]
bad = 0
for name, at, size in [("dir/middle", 1999990, 30), ("dir/middle", 2004990, 7000), ("tail", 3989999, 10001),
                       ("many", 204999, 3), ("many", 199999, 200003), ("lead", 4997, 100000)]:
    with open(os.path.join(mnt, name), "rb", buffering=0) as got, open(os.path.join(tree, name), "rb") as want:
        got.seek(at); want.seek(at)
        if got.read(size) != want.read(size):
            print(f"  {name} at {at}, {size} bytes, differs"); bad = 1
sys.exit(bad)
PY
  fusermount3 -u "$dir"
  wait $pid || fail "$a: the mount ended with status $?: $(cat "$work/mount.log")"
done

# An archive cut inside a chunk of "dir/middle": cat prints the file up to the cut, holes and all,
# and says where the archive ends, with status 1.
cut=$(python3 -c "import sys, tarfile
m = tarfile.open(sys.argv[1]).getmember('dir/middle')
print(m.offset_data + 3000)" "$work/gnu.tar")
head -c "$cut" "$work/gnu.tar" >"$work/cut.tar"
"$machine" cat "${on[@]}" "$work/cut.tar" dir/middle >"$work/cut.out" 2>"$work/cut.err"
status=$?
held=$(stat -c %s "$work/cut.out")
if [ $status = 1 ] && [ "$held" -gt 2000000 ] && cmp -s "$work/cut.out" <(head -c "$held" "$tree/dir/middle") &&
  grep -q "^arcvol.sh cat: dir/middle: the archive ends $held bytes into it (of 5000000)$" "$work/cut.err"; then
  ok "cut: cat prints the file up to the cut and says so"
else fail "cut: status $status, $held bytes, $(cat "$work/cut.err")"; fi

# Maps that cannot be used, beside a plain member that can: cat names the cause in one line with
# status 1 and prints none of the member; the mount says so as it starts, and reads fail.
python3 - "$work" <<'PY'
import io, sys, tarfile
def member(t, name, data, **records):
    i = tarfile.TarInfo(name)
    i.size = len(data)
    i.pax_headers = records
    t.addfile(i, io.BytesIO(data))
map_block = lambda text: text.encode().ljust(512, b"\0")
cases = {
    "past-data": ("GNUSparseFile.0/past", map_block("1\n0\n5000\n") + b"d" * 100,
                  {"GNU.sparse.major": "1", "GNU.sparse.minor": "0", "GNU.sparse.realsize": "100000",
                   "GNU.sparse.name": "past"}),
    "past-size": ("GNUSparseFile.0/over", b"d" * 100,
                  {"GNU.sparse.map": "0,50,60,50", "GNU.sparse.size": "100", "GNU.sparse.name": "over"}),
    "pairs-past-size": ("pairs", b"d" * 100, {"GNU.sparse.size": "1000", "GNU.sparse.offset": "990",
                                             "GNU.sparse.numbytes": "50"}),
    "odd-list": ("GNUSparseFile.0/odd", b"d" * 100, {"GNU.sparse.map": "0,50,60", "GNU.sparse.size": "1000",
                                                     "GNU.sparse.name": "odd"}),
    "not-numbers": ("GNUSparseFile.0/text", map_block("1\nzero\n100\n") + b"d" * 100,
                    {"GNU.sparse.major": "1", "GNU.sparse.minor": "0", "GNU.sparse.realsize": "1000",
                     "GNU.sparse.name": "text"}),
}
for case, (name, data, records) in cases.items():
    with tarfile.open(f"{sys.argv[1]}/{case}.tar", "w", format=tarfile.PAX_FORMAT) as t:
        member(t, name, data, **records)
        member(t, "fine", b"fine bytes\n")
PY
# GNU's old form with its first chunk made longer than the data stored, its checksum mended.
tar -C "$tree" --sparse --format=gnu -cf "$work/gnu-past-data.tar" lead
printf 'fine bytes\n' >"$work/fine" && tar -C "$work" --format=gnu -rf "$work/gnu-past-data.tar" fine
python3 - "$work/gnu-past-data.tar" <<'PY'
import sys
data = bytearray(open(sys.argv[1], "rb").read())
data[398:410] = b"%011o\0" % 100000
data[148:156] = b" " * 8
data[148:156] = b"%06o\0 " % sum(data[:512])
open(sys.argv[1], "wb").write(data)
PY
for case in past-data past-size pairs-past-size odd-list not-numbers gnu-past-data; do
  archive=$work/$case.tar
  name=$(tar -tf "$archive" 2>/dev/null | head -1)
  name=$(indexed_name "$archive" "$(basename "$name")")
  "$machine" cat "${on[@]}" "$archive" "$name" >"$work/bad.out" 2>"$work/bad.err"
  status=$?
  if [ $status = 1 ] && [ ! -s "$work/bad.out" ] && [ "$(wc -l <"$work/bad.err")" = 1 ] &&
    grep -q "^arcvol.sh cat: $name: its sparse map " "$work/bad.err"; then ok "$case: cat refuses it: $(cat "$work/bad.err")"
  else fail "$case: cat of $name: status $status, $(wc -c <"$work/bad.out") bytes, $(cat "$work/bad.err")"; fi
  [ "$("$machine" cat "${on[@]}" "$archive" fine 2>/dev/null)" = "fine bytes" ] || fail "$case: the plain member beside it"
done

# The mount keeps such a file in its tree, says why it is not served, and fails its reads.
dir=$work/mnt-bad
mkdir -p "$dir"
"$machine" mount "${on[@]}" "$work/past-data.tar" "$dir" >"$work/mount.log" 2>&1 &
pid=$!
pids+=("$pid")
for _ in $(seq 100); do mountpoint -q "$dir" && break; kill -0 $pid 2>/dev/null || break; sleep 0.05; done
if mountpoint -q "$dir"; then
  if ! cat "$dir/past" >/dev/null 2>&1 && [ "$(cat "$dir/fine")" = "fine bytes" ] &&
    grep -q "not served: past: its sparse map points past its stored data" "$work/mount.log"; then
    ok "past-data: the mount fails reads of it and says why"
  else fail "past-data: the mount: $(cat "$work/mount.log")"; fi
  fusermount3 -u "$dir"
  wait $pid
fi
# cat by the path tar -t prints: a pax writer's sparse file by its real name, not its
# GNUSparseFile.N/ one.
for a in pax0.1.tar pax1.0.tar bsdtar.tar; do
  [ -f "$work/$a" ] || continue
  "$machine" cat "${on[@]}" "$work/$a" dir/middle >"$work/one.out" 2>"$work/one.err"
  status=$?
  if [ $status = 0 ] && cmp -s "$work/one.out" "$tree/dir/middle"; then ok "$a: cat dir/middle, the path tar -t prints"
  else fail "$a: cat dir/middle: status $status, $(cmp "$work/one.out" "$tree/dir/middle" 2>&1) $(head -3 "$work/one.err")"; fi
done

# Sparse files whose long paths are alike in their first 99 bytes share the name arcvol indexes:
# the earlier is served through a window of its own, by cat and the mount alike.
deep=$work/deep/$(printf 'd%.0s' {1..60})/$(printf 'e%.0s' {1..50})
mkdir -p "$deep"
for f in one two; do
  truncate -s 3000000 "$deep/$f"
  head -c 7000 /dev/urandom | dd of="$deep/$f" bs=4096 seek=1500000 oflag=seek_bytes conv=notrunc status=none
done
tar -C "$work/deep" --sparse --format=gnu -cf "$work/deep.tar" .
for f in one two; do
  path=$(tar -tf "$work/deep.tar" | grep "/$f\$")
  "$machine" cat "${on[@]}" "$work/deep.tar" "$path" >"$work/one.out" 2>"$work/one.err"
  status=$?
  if [ $status = 0 ] && cmp -s "$work/one.out" "$deep/$f"; then ok "deep: cat of the sparse file $f through its window"
  else fail "deep: cat $path: status $status, $(cmp "$work/one.out" "$deep/$f" 2>&1) $(head -3 "$work/one.err")"; fi
done
"$machine" cat "${on[@]}" "$work/deep.tar" >"$work/cat.out" 2>"$work/cat.err"
status=$?
if [ $status = 0 ] && cmp -s "$work/cat.out" <(tar -xOf "$work/deep.tar"); then ok "deep: cat of the archive is tar -xO's bytes"
else fail "deep: cat of the archive: status $status, $(head -3 "$work/cat.err")"; fi
dir=$work/mnt-deep
mkdir -p "$dir"
"$machine" mount "${on[@]}" "$work/deep.tar" "$dir" >"$work/mount.log" 2>&1 &
pid=$!
pids+=("$pid")
for _ in $(seq 100); do mountpoint -q "$dir" && break; kill -0 $pid 2>/dev/null || break; sleep 0.05; done
if mountpoint -q "$dir"; then
  if out=$(diff -r "$work/deep" "$dir" 2>&1); then ok "deep: the mount serves both sparse files, each through its window"
  else fail "deep: diff -r: $out $(cat "$work/mount.log")"; fi
  fusermount3 -u "$dir"
  wait $pid
fi
# A member after a GNU sparse member whose map takes extension blocks: arcvol's walk takes the
# first extension block for a header and stops there, and the member after it is served through
# the next window, with the line that says so.
mkdir -p "$work/ext"
cp --sparse=always "$tree/many" "$work/ext/many"
echo "the member after the extension blocks" >"$work/ext/after.txt"
tar -C "$work/ext" --sparse --format=gnu -cf "$work/ext.tar" many after.txt
"$machine" cat "${on[@]}" "$work/ext.tar" after.txt >"$work/ext.out" 2>"$work/ext.err"
status=$?
if [ $status = 0 ] && cmp -s "$work/ext.out" "$work/ext/after.txt" &&
  grep -q "^arcvol.sh cat: arcvol's index of .*ext.tar ends at byte [0-9]* (.*), though 1 member follows; they are served through further windows$" "$work/ext.err"; then
  ok "extension blocks: the member after them is served through the next window, and said so"
else fail "extension blocks: cat after.txt: status $status, $(cat "$work/ext.err")"; fi
"$machine" cat "${on[@]}" "$work/ext.tar" many 2>/dev/null | cmp -s - "$work/ext/many" &&
  ok "extension blocks: the sparse member itself is whole" || fail "extension blocks: cat many differs"

exit $failed
