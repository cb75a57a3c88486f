#!/usr/bin/env bash
# Compressed archives cut short and damaged, read as the plain archive cut where their good bytes
# end; the seek points kept in the cache, taken from it by a second run, and taken again where
# the archive changed or the cache's file was damaged; the headers a run read, served to the next
# from the cache without decoding, unless the archive changed where only the hash of all its
# bytes shows it; the first pass's progress line.
set -uo pipefail
sysroot=$1 host_build=$2
source "$(dirname "$0")/machine_kind.sh"
source "$(dirname "$0")/archive_scratch.sh"
source "$(dirname "$0")/compressed_source.sh"

for name in gnu-gzip gnu-zstd gnu-xz gnu-bzip2 gzip-members zstd-frames xz-streams bzip2-streams; do
  write_archive "$name"
done

# A cut and a damaged stream: read as the plain archive cut where the good bytes end, said in a
# line first; cat prints what cat of that cut plain archive prints, with its lines and status.
# Damage found by decoding cuts where it was found; damage found only by a unit's checksum (and
# any of xz's and bzip2's, which check after giving a block's bytes) cuts where the unit began.
for kind in gzip zstd xz bzip2; do head -c $(($(stat -c %s "$work/gnu-$kind.archive") / 2)) "$work/gnu-$kind.archive" >"$work/cut-$kind"; done
overwrite() {  # FILE OUT AT COUNT: COUNT random bytes written over FILE's from AT (negative: from its end)
  python3 - "$@" <<'PY'
import random, sys
data = bytearray(open(sys.argv[1], "rb").read())
at, count = int(sys.argv[3]), int(sys.argv[4])
at = at if at >= 0 else len(data) + at
data[at:at + count] = bytes(random.Random(37).randrange(256) for _ in range(count))
open(sys.argv[2], "wb").write(data)
PY
}
# 256 KiB of random bytes from a third of the way in: a zstd block among them breaks at once.
overwrite "$work/gnu-zstd.archive" "$work/damaged-zstd" $(($(stat -c %s "$work/gnu-zstd.archive") / 3)) 262144
# Deflate decodes most damage to wrong bytes, found only later or by the CRC: 64 random bytes
# where gzip itself finds them at once, its output before them the archive's own.
gz_size=$(stat -c %s "$work/gnu-gzip.archive")
for k in $(seq 0 200); do
  overwrite "$work/gnu-gzip.archive" "$work/damaged-gzip" $((gz_size / 3 + k * 4099)) 64
  gzip -dc "$work/damaged-gzip" 2>/dev/null >"$work/damaged-gzip.gunzip"
  [[ $(cmp "$work/damaged-gzip.gunzip" "$work/plain.tar" 2>&1) == *"EOF on $work/damaged-gzip.gunzip after"* ]] && break
done
overwrite "$work/gzip-members.archive" "$work/check-gzip" -8 4      # the last member's CRC
overwrite "$work/zstd-frames.archive" "$work/check-zstd" -4 4       # the last frame's checksum
overwrite "$work/xz-streams.archive" "$work/check-xz" -20000 64      # inside the last stream
overwrite "$work/bzip2-streams.archive" "$work/check-bzip2" -3 3      # the last stream's CRC
# case FILE|PLAIN|COMPRESSION|WHAT|AT: the line said first, after "FILE: its COMPRESSION stream ";
# the archive then read as PLAIN cut at byte AT (+: somewhere past its start and before its end).
cut_line="is cut short: the file ends inside it, at byte [0-9]+"
damaged_line="is damaged near byte [0-9]+ of the file \(.+\)"
cuts=(
  "cut-gzip|plain.tar|gzip|$cut_line|+"
  "cut-zstd|plain.tar|zstd|$cut_line|+"
  "cut-xz|plain.tar|xz|$cut_line|+"
  "cut-bzip2|plain.tar|bzip2|$cut_line|+"
  "damaged-gzip|plain.tar|gzip|$damaged_line|+"
  "damaged-zstd|plain.tar|zstd|$damaged_line|+"
  "check-gzip|plain.tar|gzip|$damaged_line|2500001"
  "check-zstd|plain.tar|zstd|$damaged_line|2500001"
  "check-xz|plain.tar|xz|$damaged_line|2500001"
  "check-bzip2|plain.tar|bzip2|$damaged_line|2500001"
)
for row in "${cuts[@]}"; do
  IFS='|' read -r file plain kind what want_at <<<"$row"
  full=$(stat -c %s "$work/$plain")
  status=0
  "$machine" cat "${on[@]}" "$work/$file" >"$work/$file.out" 2>"$work/$file.err" || status=$?
  first=$(head -1 "$work/$file.err")
  pattern="^arcvol\.sh cat: .*$file: its $kind stream $what; read as a tar archive cut short at byte ([0-9]+)\$"
  if ! [[ $first =~ $pattern ]]; then
    fail "$file: the first line is not the stream's damage: $first"
    continue
  fi
  at=${BASH_REMATCH[1]}
  if [ "$want_at" = + ] && ! { [ "$at" -gt 0 ] && [ "$at" -lt "$full" ]; } ||
    [ "$want_at" != + ] && [ "$at" != "$want_at" ]; then
    fail "$file: cut at byte $at, not $want_at (of $full)"
    continue
  fi
  # The plain archive cut there: the bytes before the cut must be the archive's own.
  head -c "$at" "$work/$plain" >"$work/$file.plain"
  want_status=0
  "$machine" cat "${on[@]}" "$work/$file.plain" >"$work/$file.want" 2>"$work/$file.wanterr" || want_status=$?
  if [ "$status" = 1 ] && cmp -s "$work/$file.out" "$work/$file.want" &&
    diff <(tail -n +2 "$work/$file.err" | sed "s|$work/$file[.a-z]*|ARCHIVE|g") \
      <(sed "s|$work/$file.plain|ARCHIVE|g" "$work/$file.wanterr") >/dev/null; then
    ok "$file: read as the plain archive cut at byte $at (status $status, cut there with status $want_status)"
  else
    fail "$file: not read as the plain archive cut at byte $at: status $status: $(tail -n +2 "$work/$file.err" | head -3)"
  fi
  if [ "$can_mount" = 1 ] && mount_at "$file" "$work/$file"; then
    # The member the cut falls in is an I/O error through the mount; no read returns zeros for it.
    bad=$(python3 - "$work/mnt-$file" "$work/x" <<'PY'
import os, sys
mounted, plain = sys.argv[1], sys.argv[2]
for d, _, fs in os.walk(plain):
    for f in fs:
        name = os.path.relpath(os.path.join(d, f), plain)
        if os.path.islink(os.path.join(d, f)) or not os.path.exists(os.path.join(mounted, name)):
            continue
        want = open(os.path.join(plain, name), "rb").read()
        try:
            got = open(os.path.join(mounted, name), "rb").read()
        except OSError:
            continue
        if got != want:
            print(name)
PY
)
    [ -z "$bad" ] && ok "$file: every file the mount reads is whole, the rest I/O errors" ||
      fail "$file: the mount read wrong bytes of: $bad"
    unmount "$file"
  fi
done

# The cache: one file of points for an archive, taken by the next run as it is (a file made to
# say a damage no decoding found is believed), and taken again, its claim gone, once the archive
# changed or the file was damaged.
cache_of() { ls "$XDG_CACHE_HOME/arcvol/"*.points 2>/dev/null; }
rm -rf "$XDG_CACHE_HOME"
archive=$work/cached.tar.gz
cp "$work/gnu-gzip.archive" "$archive"
"$machine" cat "${on[@]}" "$archive" ./dir/words >"$work/cached.out" 2>&1
points=$(cache_of)
[ "$(echo "$points" | grep -c .)" = 1 ] && cmp -s "$work/cached.out" "$work/x/dir/words" &&
  ok "cache: the first run keeps one file of seek points" || fail "cache: the first run kept: $points"
# The file rewritten to claim a damage, its checksum made to hold: a trusted index.
claim() {
  python3 - "$1" <<'PY'
import struct, sys, zlib
path = sys.argv[1]
data = open(path, "rb").read()[:-8]
at = len(b"arcvol seek points 2\n") + 32
n = struct.unpack_from("<Q", data, at)[0]
at += 8 + n + 8  # the compression, the size
n = struct.unpack_from("<Q", data, at)[0]
claim = b"claimed by the test"
data = data[:at] + struct.pack("<Q", len(claim)) + claim + data[at + 8 + n:]
open(path, "wb").write(data + struct.pack("<Q", zlib.crc32(data)))
PY
}
claim "$points"
"$machine" cat "${on[@]}" "$archive" dir/words >/dev/null 2>"$work/claim.err"
grep -q ": claimed by the test; read as a tar archive cut short at byte" "$work/claim.err" &&
  ok "cache: a second run takes the saved points" || fail "cache: the second run did not: $(cat "$work/claim.err")"
"$machine" cat "${on[@]}" --no-cache "$archive" dir/words >"$work/nocache.out" 2>"$work/nocache.err"
[ ! -s "$work/nocache.err" ] && cmp -s "$work/nocache.out" "$work/x/dir/words" &&
  grep -q "claimed by the test" "$points" && ok "cache: --no-cache takes none and keeps none" ||
  fail "cache: --no-cache: $(cat "$work/nocache.err")"
# case WHAT|CHANGE: after CHANGE the next run takes the points again and reads the archive right.
changes=(
  "a file of points damaged|printf 'X' | dd of=\"\$points\" bs=1 seek=200 conv=notrunc status=none"
  "a file of points cut short|truncate -s 100 \"\$points\""
  "the archive's time changed|touch -d '2001-01-01' \"$archive\""
  "the archive rewritten|tar --format=gnu -C $src -czf \"$archive\" ./dir ./r511"
  "the kept bytes damaged|printf 'X' | dd of=\"\$points\" bs=1 seek=\$((\$(stat -c %s \"\$points\") - 12)) conv=notrunc status=none"
)
for row in "${changes[@]}"; do
  what=${row%%|*} change=${row#*|}
  claim "$points"
  eval "$change"
  tar -xOf "$archive" ./dir/words >"$work/want.words"
  status=0
  "$machine" cat "${on[@]}" "$archive" dir/words >"$work/again.out" 2>"$work/again.err" || status=$?
  [ "$status" = 0 ] && [ ! -s "$work/again.err" ] && cmp -s "$work/again.out" "$work/want.words" &&
    ! grep -q "claimed by the test" "$points" && [ "$(cache_of)" = "$points" ] &&
    ok "cache: $what: the points taken again" || fail "cache: $what: status $status: $(cat "$work/again.err")"
done
# The line --verbose says once the walks are done: the reads, those the kept bytes served, and
# what was decoded for the others.
served_pattern="^arcvol\.sh (ls|mount): .*: ([0-9]+) reads, ([0-9]+) of them served by the bytes kept in the cache; ([0-9]+) bytes decoded for the others, and ([0-9]+) of the copies in the cache\$"
all_kept() {  # FILE: true when its line says every read was served by the kept bytes
  local line
  line=$(grep -E "$served_pattern" "$1") && [[ $line =~ $served_pattern ]] &&
    [ "${BASH_REMATCH[2]}" -gt 1 ] && [ "${BASH_REMATCH[2]}" = "${BASH_REMATCH[3]}" ] && [ "${BASH_REMATCH[4]}" = 0 ] && [ "${BASH_REMATCH[5]}" = 0 ]
}
if [ "$can_mount" = 1 ]; then
  tar -C "$src" -czf "$archive" . && mount_at cached "$archive" --verbose && unmount cached
  if mount_at cached-again "$archive" --verbose; then
    diff -r "$work/x" "$work/mnt-cached-again" >/dev/null && ! all_kept "$work/cached.mount" &&
      all_kept "$work/cached-again.mount" &&
      ok "cache: a second mount from the saved points, its walks' reads all served by the kept bytes" ||
      fail "cache: the second mount: $(grep -E "$served_pattern" "$work/cached.mount" "$work/cached-again.mount")"
    unmount cached-again
  fi
fi

# An archive changed where neither its size, its time nor its first and last 64 KiB show it: a
# header near its middle renamed, that block stored (pigz -0) between the parts before and after
# it deflated, so that both forms have the same size. Only the hash of all its bytes tells, and
# the header kept of the old name must not be served.
python3 - "$work/plain.tar" "$work/renamed.tar" >"$work/renamed.at" <<'PY'
import sys, tarfile
data = bytearray(open(sys.argv[1], "rb").read())
files = [m for m in tarfile.open(sys.argv[1]).getmembers() if m.isreg()]
middle = min(files, key=lambda m: abs(m.offset - len(data) // 2))
at = middle.offset
name = bytes(data[at:at + 100]).rstrip(b"\0")
renamed = name[:-1] + (b"Q" if name[-1:] != b"Q" else b"R")
data[at:at + 100] = renamed.ljust(100, b"\0")
data[at + 148:at + 156] = b" " * 8
data[at + 148:at + 156] = b"%06o\0 " % sum(data[at:at + 512])
open(sys.argv[2], "wb").write(data)
print(at, name.decode(), renamed.decode())
PY
read -r at old_name new_name <"$work/renamed.at"
three_parts() {  # PLAIN OUT: the block at $at stored, the parts around it deflated
  { head -c "$at" "$1" | gzip -n -9; tail -c +$((at + 1)) "$1" | head -c 512 | pigz -0 -n; tail -c +$((at + 513)) "$1" | gzip -n -9; } >"$2"
  touch -d @1700000000 "$2"
}
archive=$work/stale.tar.gz first=$work/stale-first.tar.gz renamed=$work/stale-renamed.tar.gz
three_parts "$work/plain.tar" "$first"
three_parts "$work/renamed.tar" "$renamed"
cp -p "$first" "$archive"
"$machine" ls "${on[@]}" "$archive" >"$work/stale.ls" 2>&1
"$machine" ls "${on[@]}" --verbose "$archive" >"$work/stale-again.ls" 2>"$work/stale-again.err"
cmp -s "$work/stale.ls" "$work/stale-again.ls" && all_kept "$work/stale-again.err" &&
  ok "cache: a second ls, its walks' reads all served by the kept bytes" ||
  fail "cache: the second ls: $(cat "$work/stale-again.err")"
[ "$(stat -c %s "$first")" = "$(stat -c %s "$renamed")" ] && ! cmp -s "$first" "$renamed" &&
  cmp -s <(head -c 65536 "$first") <(head -c 65536 "$renamed") &&
  cmp -s <(tail -c 65536 "$first") <(tail -c 65536 "$renamed") ||
  fail "cache: the renamed archive's size and first and last 64 KiB are not its first form's"
cp -p "$renamed" "$archive"
"$machine" ls "${on[@]}" --verbose "$archive" >"$work/stale-renamed.ls" 2>"$work/stale-renamed.err"
status=0
"$machine" cat "${on[@]}" "$archive" "$new_name" >"$work/stale-renamed.out" 2>&1 || status=$?
[ "$status" = 0 ] && grep -q -- "$new_name\$" "$work/stale-renamed.ls" && ! grep -q -- "$old_name\$" "$work/stale-renamed.ls" &&
  ! all_kept "$work/stale-renamed.err" && cmp -s "$work/stale-renamed.out" <(tar -xOf "$work/renamed.tar" "$new_name") &&
  ok "cache: an archive changed where only the hash of its bytes shows it: taken again, $new_name listed and read" ||
  fail "cache: the changed archive: status $status: $(head -3 "$work/stale-renamed.err" "$work/stale-renamed.out")"

# The first pass under a pseudo-terminal (script): its progress line drawn and taken back; in a
# pipe, nothing. bzip2 decodes slowly enough for the quarter second before the first drawing.
if command -v script >/dev/null; then
  mkdir -p "$work/long" && seq 1 3000000 >"$work/long/seq.txt"
  tar -C "$work/long" -cf - seq.txt | bzip2 -1 >"$work/long.tar.bz2"
  "$machine" ls "${on[@]}" --no-cache "$work/long.tar.bz2" >"$work/long.pipe" 2>"$work/long.pipe.err"
  script -qc "'$machine' ls ${on[*]} --no-cache '$work/long.tar.bz2' >'$work/long.pty'" /dev/null </dev/null >"$work/long.err"
  mapfile -t drawings < <(tr '\r' '\n' <"$work/long.err" | grep -aoE '^arcvol\.sh ls: decoding .*' | sed 's/\x1b\[K$//')
  pattern="^arcvol\.sh ls: decoding .*long\.tar\.bz2 [0-9]+/[0-9]+ MiB [0-9]+%, [0-9]+:[0-9]{2} left$"
  if [ -s "$work/long.pipe.err" ]; then fail "progress: ls in a pipe wrote to stderr: $(head -c 200 "$work/long.pipe.err")"
  elif [ ${#drawings[@]} -lt 1 ]; then fail "progress: no line under a pseudo-terminal: $(od -c "$work/long.err" | head -3)"
  elif printf '%s\n' "${drawings[@]}" | grep -qvE "$pattern"; then fail "progress: a line is not as expected: ${drawings[0]}"
  elif [ "$(tail -c 4 "$work/long.err" | od -An -c | tr -d ' ')" != '\r033[K' ]; then
    fail "progress: the line is not taken back: $(tail -c 40 "$work/long.err" | od -c | head -3)"
  elif ! cmp -s "$work/long.pty" "$work/long.pipe"; then fail "progress: ls under a pseudo-terminal listed otherwise"
  else ok "progress: ${#drawings[@]} lines under a pseudo-terminal, e.g. '${drawings[0]}', then taken back"; fi
fi
exit $failed
