# Sourced by the script tests of compressed archives, after machine_kind.sh and
# archive_scratch.sh: the cache under the scratch directory, a source tree and its plain archive
# (extracted in $work/x), the writers of its compressed forms, and mounting through the machine.
export XDG_CACHE_HOME=$work/cache
can_mount=1
{ [ -c /dev/fuse ] && command -v fusermount3 >/dev/null; } || can_mount=0

# The source: members of sizes about the block and the span between seek points, random bytes
# (which deflate stores) and text (which it codes), deep enough that the points matter. Its bytes
# and times are the same every run, and so is every archive written of it.
src=$work/src
mkdir -p "$src/dir/sub" "$src/empty"
: >"$src/zero"
random_file() { python3 -c 'import random, sys; sys.stdout.buffer.write(random.Random(int(sys.argv[1])).randbytes(int(sys.argv[1])))' "$1" >"$2"; }
for n in 1 511 512 513 70000; do random_file $n "$src/r$n"; done
random_file 1200007 "$src/dir/random1m"
seq 1 300000 >"$src/dir/sub/seq.txt"
seq 5 7 700000 | tr '\n' ' ' >"$src/dir/words"
ln -s dir/words "$src/link"
find "$src" -exec touch -h -d @1700000000 {} +
tar --format=gnu -C "$src" -cf "$work/plain.tar" .
mkdir -p "$work/x" && tar -xf "$work/plain.tar" -C "$work/x"

# Split in three at odd offsets, each part compressed on its own and the results joined: a
# decoder must go on from one unit to the next across a member's or a block's middle.
joined() {
  local tool=$1 out=$2
  : >"$out"
  head -c 1000001 "$work/plain.tar" | $tool >>"$out"
  tail -c +1000002 "$work/plain.tar" | head -c 1500000 | $tool >>"$out"
  tail -c +2500002 "$work/plain.tar" | $tool >>"$out"
}

# writer NAME FILE: the archive FILE written by NAME.
writers=(
  "gnu-gzip|tar --format=gnu -C $src -czf"
  "gnu-xz|tar --format=gnu -C $src -cJf"
  "gnu-zstd|tar --format=gnu -C $src --zstd -cf"
  "gnu-bzip2|tar --format=gnu -C $src -cjf"
  "pigz|tar --format=gnu -C $src -I pigz -cf"
  "bsdtar-gzip|bsdtar -C $src -czf"
  "bsdtar-xz|bsdtar -C $src -cJf"
  "bsdtar-zstd|bsdtar -C $src --zstd -cf"
  "bsdtar-bzip2|bsdtar -C $src -cjf"
  "gzip-members|joined gzip"
  "zstd-frames|joined zstd"
  "xz-streams|joined xz"
  "bzip2-streams|joined bzip2"
)

# The archive the writer NAME writes of the source, at $work/NAME.archive; false when it fails.
write_archive() {
  local row
  for row in "${writers[@]}"; do
    [ "${row%%|*}" = "$1" ] || continue
    (cd "$work" && ${row#*|} "$work/$1.archive" .) 2>/dev/null
    return
  done
  return 1
}


# 1,000 reads of 4 KiB at random offsets of the files under $1, each held against the same
# bytes of the file under $2; the first that differs is printed.
random_reads() {
  python3 - "$1" "$2" <<'PY'
import os, random, sys
mounted, plain = sys.argv[1], sys.argv[2]
files = [os.path.relpath(os.path.join(d, f), plain) for d, _, fs in os.walk(plain) for f in fs
         if not os.path.islink(os.path.join(d, f)) and os.path.getsize(os.path.join(d, f)) > 0]
rng = random.Random(37)
for i in range(1000):
    name = rng.choice(files)
    size = os.path.getsize(os.path.join(plain, name))
    at = rng.randrange(size)
    with open(os.path.join(plain, name), "rb") as f:
        f.seek(at)
        want = f.read(4096)
    with open(os.path.join(mounted, name), "rb") as f:
        f.seek(at)
        got = f.read(4096)
    if got != want:
        print(f"{name} at {at}: {len(got)} bytes, not {len(want)} of the file's own")
        sys.exit(1)
PY
}

