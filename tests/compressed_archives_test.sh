#!/usr/bin/env bash
# Compressed archives, written at test time by GNU tar (-z, -J, --zstd, -j), pigz and bsdtar, and
# as several gzip members, zstd frames, xz and bzip2 streams one after another: each read through
# cat (every member, held against tar -xO of the same archive) and the mount (diff -r against
# tar -x, and 1,000 reads of 4 KiB at random offsets against the plain files); and a zstd
# archive past 2 GiB, its members across and past the mark read through the windows.
set -uo pipefail
sysroot=$1 host_build=$2
source "$(dirname "$0")/machine_kind.sh"
source "$(dirname "$0")/archive_scratch.sh"
source "$(dirname "$0")/compressed_source.sh"

for row in "${writers[@]}"; do
  name=${row%%|*} archive=$work/${row%%|*}.archive
  write_archive "$name" || { fail "$name: the writer failed"; continue; }
  # Every writer's members, in its own order: tar -xO of the very archive.
  tar -xOf "$archive" >"$work/$name.want" 2>/dev/null
  status=0
  "$machine" cat "${on[@]}" "$archive" >"$work/$name.out" 2>"$work/$name.err" || status=$?
  if [ "$status" = 0 ] && [ ! -s "$work/$name.err" ] && [ -s "$work/$name.want" ] &&
    cmp -s "$work/$name.out" "$work/$name.want"; then
    ok "$name: cat of every member is tar -xO's"
  else fail "$name: cat of every member: status $status: $(head -3 "$work/$name.err")"; fi
  [ "$can_mount" = 1 ] || continue
  if mount_at "$name" "$archive"; then
    if diff -r "$work/x" "$work/mnt-$name" >"$work/diff" 2>&1; then ok "$name: the mount is what tar -x lays out"
    else fail "$name: the mount differs from tar -x:"; head -5 "$work/diff"; fi
    if why=$(random_reads "$work/mnt-$name" "$work/x"); then ok "$name: 1,000 random reads through the mount"
    else fail "$name: a random read differs: $why"; fi
    unmount "$name"
  fi
done

# Past 2 GiB: a member of 2 GiB - 1 MiB, one of 4 MiB across the mark, one past it; sparse, so
# zstd makes little of it, with a few bytes that are not zeros where they could be lost.
python3 - "$work/big.tar" <<'PY'
import sys, tarfile
with open(sys.argv[1], "wb") as f:
    at = 0
    for name, size in (("m1", 2**31 - 2**20), ("m2", 4 << 20), ("m3", 1 << 20)):
        i = tarfile.TarInfo(name)
        i.size = size
        f.seek(at)
        f.write(i.tobuf(tarfile.GNU_FORMAT))
        for mark in (0, size // 2, size - 64):
            f.seek(at + 512 + mark)
            f.write((name + "@" + str(mark)).encode().ljust(64, b"#"))
        at += 512 + (size + 511) // 512 * 512
    f.truncate(at + 10240)
PY
zstd -q -1 -T2 -c "$work/big.tar" >"$work/big.tar.zst"
for m in m2 m3; do
  status=0
  "$machine" cat "${on[@]}" "$work/big.tar.zst" "$m" >"$work/got.$m" 2>"$work/err.$m" || status=$?
  [ "$status" = 0 ] && cmp -s "$work/got.$m" <(tar -xOf "$work/big.tar" "$m") &&
    grep -q "ends at byte 2150630400 (past the 2 GiB a request reaches), though 1 member follows" "$work/err.$m" &&
    ok "past 2 GiB: cat $m of the .tar.zst is tar -xO's, through the windows" ||
    fail "past 2 GiB: cat $m: status $status: $(cat "$work/err.$m")"
done
rm -f "$work/big.tar"
exit $failed
