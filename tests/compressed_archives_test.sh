#!/usr/bin/env bash
# Compressed archives, written at test time by GNU tar (-z, -J, --zstd, -j), pigz and bsdtar, and
# as several gzip members, zstd frames, xz and bzip2 streams one after another: each read through
# cat (every member, held against tar -xO of the same archive) and the mount (diff -r against
# tar -x, and 1,000 reads of 4 KiB at random offsets against the plain files).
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

exit $failed
