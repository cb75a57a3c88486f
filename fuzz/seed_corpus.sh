#!/usr/bin/env bash
# Seed corpora for the fuzz targets, from archives made here by every tar writer at hand:
# GNU tar in each of its formats, Python's tarfile, bsdtar and busybox tar.
#   seed_corpus.sh DIR      fills DIR/arcvol_archive_fuzz and DIR/arcvol_request_fuzz
set -euo pipefail
out=$(realpath -m "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out/arcvol_archive_fuzz" "$out/arcvol_request_fuzz" "$work/tree/dir" "$work/archives"
printf 'hello\n' >"$work/tree/a.txt"
printf 'bin\0ary' >"$work/tree/dir/b.bin"
head -c 513 /dev/zero | tr '\0' x >"$work/tree/dir/block513"
: >"$work/tree/empty"
cd "$work/tree"
for format in gnu oldgnu ustar posix v7; do tar --format=$format -cf "$work/archives/$format.tar" a.txt dir empty; done
python3 -c 'import sys, tarfile
with tarfile.open(sys.argv[1], "w") as t:
    for name in ["a.txt", "dir", "empty"]: t.add(name)' "$work/archives/pytarfile.tar"
if command -v bsdtar >/dev/null; then bsdtar -cf "$work/archives/bsdtar.tar" a.txt dir empty; fi
if command -v busybox >/dev/null; then busybox tar -cf "$work/archives/busybox.tar" a.txt dir empty; fi
# Each archive behind a script that opens members and reads at a few places, as the target reads it.
for a in "$work"/archives/*.tar; do
  python3 -c 'import struct, sys
steps = [(0, 0, 0), (1, 100, 0), (0, 1, 0), (1, 600, 100), (0, 3, 0), (1, 513, 0), (1, 10, 2**31 - 5)]
script = b"".join(struct.pack("<BII", k, a, b) for k, a, b in steps)
sys.stdout.buffer.write(struct.pack("<H", len(script)) + script + open(sys.argv[1], "rb").read())' "$a" \
    >"$out/arcvol_archive_fuzz/$(basename "$a" .tar)"
done
# Requests: an open of each name with the real handles, and reads around them.
python3 -c 'import struct, sys
for i, name in enumerate([b"a", b"d/b", b"z", b"missing"]):
    req = bytes([0, 0x80 | i]) + struct.pack("<i", len(name) + 1)
    reads = bytes([1, 1]) + struct.pack("<Iii", 0, 5, 0) + bytes([1, 1]) + struct.pack("<Iii", 0, 100, 2)
    open(sys.argv[1] + "/seed%d" % i, "wb").write(req + reads)' "$out/arcvol_request_fuzz"
echo "seed corpora in $out"
