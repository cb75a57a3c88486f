#!/usr/bin/env bash
# One tree written by every tar writer here (GNU tar's gnu, oldgnu, pax and ustar formats,
# bsdtar's default and pax, busybox tar, Python's tarfile, cpio's ustar), each archive checked
# three ways against what GNU tar makes of it: ls against tar -tv; cat of every file by the path
# tar -t prints, and of the whole archive against tar -xO; the mount against tar -x (diff -r, then
# type, mode, link count, size, device numbers and time of every path, hard links as one inode,
# implied directories at the archive's time, a device node that does not open). The tree holds a
# hard link, a symbolic link, a FIFO, a device node (made where the test runs as root), names
# with a newline, a backslash and an escape byte, a time to the nanosecond, directories that only
# a path implies, a directory whose path is 116 bytes (its files' names alike in the 99 bytes
# arcvol keeps), and a sparse file (stored as one by the writers that can). Then archives cut
# short or spoilt, and one whose header the driver's walk stops at.
set -uo pipefail
sysroot=$1 host_build=$2
source "$(dirname "$0")/machine_kind.sh"
source "$(dirname "$0")/archive_scratch.sh"

# The runs of spaces between the first five columns (mode, owner, size, date, time) as one: tar
# widens its columns as it goes, ls aligns them over the whole listing it has read.
columns() { sed -E 's/^(\S+) +(\S+) +(\S+) +(\S+) +(\S+) /\1 \2 \3 \4 \5 /' "$@"; }

# expect_ls NAME ARCHIVE STATUS [STDERR-PATTERN]: ls prints what tar -tv prints of ARCHIVE, with
# STATUS and stderr one line matching the pattern (or nothing).
expect_ls() {
  local name=$1 archive=$2 want=$3 pattern=${4:-} status=0
  "$machine" ls "${on[@]}" "$archive" >"$work/$name.ls" 2>"$work/$name.err" || status=$?
  tar -tvf "$archive" 2>/dev/null | columns >"$work/$name.tar-tv"
  if [ "$status" != "$want" ]; then fail "$name: ls status $status, not $want: $(cat "$work/$name.err")"
  elif [ -z "$pattern" ] && [ -s "$work/$name.err" ]; then fail "$name: ls says $(cat "$work/$name.err")"
  elif [ -n "$pattern" ] && { [ "$(grep -c '' "$work/$name.err")" != 1 ] || ! grep -qE "$pattern" "$work/$name.err"; }; then
    fail "$name: ls stderr is not one line matching $pattern: $(cat "$work/$name.err")"
  elif ! columns "$work/$name.ls" | cmp -s - "$work/$name.tar-tv"; then
    fail "$name: ls differs from tar -tv:"; diff <(columns "$work/$name.ls") "$work/$name.tar-tv" | head -20
  else ok "$name: ls lists what tar -tv lists${pattern:+, and says: $(cat "$work/$name.err")}"
  fi
}

# says_only FILE [PATTERN]: FILE is empty, or one line matching PATTERN.
says_only() {
  if [ -z "$2" ]; then [ ! -s "$1" ]; else [ "$(grep -c '' "$1")" = 1 ] && grep -qE "$2" "$1"; fi
}

# The tree. imp/sub/file goes into the archives alone, so imp and imp/sub are implied.
src=$work/src
mkdir -p "$src/docs" "$src/names" "$src/imp/sub"
printf 'the bytes of a.txt\n' >"$src/docs/a.txt"
touch -d '2021-02-03 04:05:06.123456789' "$src/docs/a.txt"
ln "$src/docs/a.txt" "$src/hard"
ln -s docs/a.txt "$src/sym"
mkfifo "$src/fifo"
printf 'implied\n' >"$src/imp/sub/file"
printf 'newline\n' >"$src/names/new"$'\n'"line"
printf 'backslash\n' >"$src/names/back\\slash"
printf 'escape\n' >"$src/names/esc"$'\033'"[31m"
deep=deep/$(printf 'p%.0s' $(seq 50))/$(printf 'q%.0s' $(seq 60))
mkdir -p "$src/$deep"
for i in 1 2 3; do printf 'file %s of the deep directory\n' "$i" >"$src/$deep/file$i.txt"; done
truncate -s 3000000 "$src/sparse"
head -c 5000 /dev/urandom | dd of="$src/sparse" bs=4096 seek=1000000 oflag=seek_bytes conv=notrunc status=none
# Where the file system keeps the holes, GNU tar (with --sparse) and bsdtar store the file as a
# sparse member.
holes=no
[ "$(du -k "$src/sparse" | cut -f1)" -lt 1000 ] && holes=yes
members=(docs hard sym fifo names imp/sub/file deep sparse)
if [ "$(id -u)" = 0 ] && mknod "$src/null" c 1 3 2>/dev/null; then members+=(null)
else echo "skip the device node: only root can make one (mknod), and this test runs as $(id -un)"; fi

writers=(gnu oldgnu pax ustar bsdtar bsdtar-pax busybox tarfile cpio)
# What the front door says of an archive, where it says anything: cpio writes the deep directory,
# whose path fits the ustar prefix whole, with an empty name field, where arcvol's walk ends; ls
# exits 1 for it, as for any index short of the archive.
declare -A says=([cpio]="^arcvol\.sh (ls|cat): arcvol's index of .*cpio\.tar ends at byte [0-9]+ \(a header with an empty name field\), though [0-9]+ members follow; they are served through further windows$")
write() {
  local to=$work/$1.tar
  case $1 in
    gnu | oldgnu | pax) tar --sparse --format="${1/pax/posix}" -C "$src" -cf "$to" "${members[@]}" ;;
    ustar) tar --format=ustar -C "$src" -cf "$to" "${members[@]}" ;;
    cpio) (cd "$src" && find "${members[@]}" -print0 | cpio --quiet --null -o -H ustar >"$to") ;;
    bsdtar) (cd "$src" && bsdtar -cf "$to" "${members[@]}") ;;
    bsdtar-pax) (cd "$src" && bsdtar --format=pax -cf "$to" "${members[@]}") ;;
    busybox) (cd "$src" && busybox tar -cf "$to" "${members[@]}") ;;
    tarfile) (cd "$src" && python3 -c '
import sys, tarfile
with tarfile.open(sys.argv[1], "w", format=tarfile.PAX_FORMAT) as t:
    for m in sys.argv[2:]: t.add(m)' "$to" "${members[@]}") ;;
  esac
}

fuse=yes
[ -c /dev/fuse ] && command -v fusermount3 >/dev/null || fuse="no /dev/fuse or fusermount3"

# mount NAME ARCHIVE: serves ARCHIVE at $work/mnt-NAME; false (and fuse says why) where FUSE
# mounts are not permitted.
mount_archive() {
  local dir=$work/mnt-$1
  mkdir -p "$dir"
  "$machine" mount "${on[@]}" "$2" "$dir" >"$work/$1.mount.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do
    mountpoint -q "$dir" && return 0
    kill -0 "${pids[-1]}" 2>/dev/null || break
    sleep 0.05
  done
  if grep -qiE 'permission|not permitted|fuse: device not found' "$work/$1.mount.log"; then
    fuse="FUSE mounts are not permitted here: $(head -1 "$work/$1.mount.log")"
  else fail "$1: the mount did not come up: $(cat "$work/$1.mount.log")"; fi
  return 1
}

# Of every path but the implied directories: type, mode, size and link count (not a directory's:
# they are the file system's own), and mtime to the nanosecond; NUL-separated, for the newline.
attributes() {
  (cd "$1" && { find . -mindepth 1 -type d ! -path ./imp ! -path ./imp/sub -printf '%P|d|%m|%T@\0'
    find . ! -type d -printf '%P|%y|%m|%s|%n|%T@\0'; } | sort -z | tr '\0' '\n')
}

for w in "${writers[@]}"; do
  if ! write "$w" 2>"$work/$w.write.log"; then fail "$w: could not write the archive: $(cat "$work/$w.write.log")"; continue; fi
  a=$work/$w.tar x=$work/x-$w
  mkdir -p "$x" && tar -C "$x" -xf "$a"
  case $w in gnu | oldgnu | pax | bsdtar*)
    [ $holes = no ] || [ "$(stat -c %s "$a")" -lt 1000000 ] || fail "$w: the sparse file is not stored as one" ;;
  esac
  said=${says[$w]:-}
  expect_ls "$w" "$a" $([ -n "$said" ] && echo 1 || echo 0) "$said"
  # Every file by the path tar -t prints, in one run, against the files tar -x makes: the hard
  # link, the deep directory's files and the sparse file among them (the name with a newline,
  # which a line of this list cannot hold, is printed with the whole archive below).
  mapfile -t files < <(cd "$x" && find . -type f ! -name $'*\n*' -printf '%P\n' | sort)
  "$machine" cat "${on[@]}" "$a" "${files[@]}" >"$work/$w.cat" 2>"$work/$w.cat.err"
  status=$?
  if [ $status = 0 ] && says_only "$work/$w.cat.err" "$said" && cmp -s "$work/$w.cat" <(cd "$x" && cat "${files[@]}"); then
    ok "$w: cat of each of the ${#files[@]} files by its path prints what tar -x makes of it"
  else fail "$w: cat of each file: status $status, $(cmp "$work/$w.cat" <(cd "$x" && cat "${files[@]}") 2>&1) $(head -3 "$work/$w.cat.err")"; fi
  "$machine" cat "${on[@]}" "$a" >"$work/$w.all" 2>"$work/$w.all.err"
  status=$?
  if [ $status = 0 ] && says_only "$work/$w.all.err" "$said" && cmp -s "$work/$w.all" <(tar -xOf "$a"); then
    ok "$w: cat of the archive prints what tar -xO prints"
  else fail "$w: cat of the archive: status $status, $(cmp "$work/$w.all" <(tar -xOf "$a") 2>&1) $(head -3 "$work/$w.all.err")"; fi
  [ "$fuse" = yes ] || continue
  mount_archive "$w" "$a" || continue
  m=$work/mnt-$w
  # diff compares no FIFO or device node, whose type and numbers are held below.
  if out=$(diff -r --no-dereference -x fifo -x null "$x" "$m" 2>&1); then ok "$w: diff -r against tar -x finds no difference"
  else fail "$w: diff -r: $out"; fi
  if out=$(diff <(attributes "$x") <(attributes "$m")); then
    ok "$w: every path's type, mode, size, link count and time (to the ns) as tar -x makes it"
  else fail "$w: attributes differ from tar -x's (<) :"; echo "$out" | head -20; fi
  [ "$(stat -c %i "$m/hard")" = "$(stat -c %i "$m/docs/a.txt")" ] && [ "$(stat -c %h "$m/hard")" = 2 ] &&
    cmp -s "$m/hard" "$src/docs/a.txt" && ok "$w: the hard link is its target's inode, Links: 2, and reads its bytes" ||
    fail "$w: hard link: $(stat -c '%n %i %h %s' "$m/hard" "$m/docs/a.txt")"
  [ "$(stat -c %y "$m/imp")" = "$(stat -c %y "$a")" ] && [ "$(stat -c %y "$m/imp/sub")" = "$(stat -c %y "$a")" ] &&
    ok "$w: implied directories take the archive's time" ||
    fail "$w: implied directories dated $(stat -c %y "$m/imp" "$m/imp/sub"), not $(stat -c %y "$a")"
  [ -p "$m/fifo" ] && ok "$w: the FIFO is one" || fail "$w: fifo is $(stat -c %F "$m/fifo")"
  if [ -e "$src/null" ]; then
    if [ -c "$m/null" ] && [ "$(stat -c %t,%T "$m/null")" = 1,3 ] && ! head -c1 "$m/null" 2>/dev/null >/dev/null; then
      ok "$w: the device node is one, 1,3, and does not open on the nodev mount"
    else fail "$w: device node: $(stat -c '%F %t,%T' "$m/null")"; fi
  fi
  fusermount3 -u "$m"
done
[ "$fuse" = yes ] || echo "skip the mounts: $fuse"

# cat of hard links: to a file, to a hard link, to nothing in the archive, and to a file whose
# name a later header took (arcvol opens the later in the archive's first window, so the bytes the
# link was made to come from a further one).
python3 - "$work/links.tar" <<'PY'
import io, sys, tarfile
def add(name, data=b"", **attributes):
    i = tarfile.TarInfo(name)
    i.size = len(data)
    for k, v in attributes.items(): setattr(i, k, v)
    t.addfile(i, io.BytesIO(data))
with tarfile.open(sys.argv[1], "w", format=tarfile.GNU_FORMAT) as t:
    add("f", b"the first f\n")
    add("h", type=tarfile.LNKTYPE, linkname="f")
    add("hh", type=tarfile.LNKTYPE, linkname="h")
    add("dangling", type=tarfile.LNKTYPE, linkname="nothere")
    add("g", b"old g\n")
    add("hg", type=tarfile.LNKTYPE, linkname="g")
    add("g", b"new g\n")
PY
# cat_row MEMBER STATUS STDOUT [STDERR-PATTERN]
cat_row() {
  local status=0
  "$machine" cat "${on[@]}" "$work/links.tar" "$1" >"$work/link.out" 2>"$work/link.err" || status=$?
  local said=yes
  if [ -z "${4:-}" ]; then [ ! -s "$work/link.err" ] || said=no
  else [ "$(grep -c '' "$work/link.err")" = 1 ] && grep -qE "$4" "$work/link.err" || said=no; fi
  if [ "$status" = "$2" ] && [ "$(cat "$work/link.out")" = "$3" ] && [ $said = yes ]; then
    ok "cat of hard link $1: status $status, '$3'${4:+, $(cat "$work/link.err")}"
  else fail "cat of hard link $1: status $status, '$(cat "$work/link.out")', $(cat "$work/link.err")"; fi
}
cat_row h 0 "the first f"
cat_row hh 0 "the first f"
cat_row dangling 1 "" "^arcvol\.sh cat: dangling is a hard link to no file arcvol serves in .*links\.tar$"
# The g it was made to is served through a window of its own, though a later g shares its name.
cat_row hg 0 "old g"

# pax atime and ctime records, to the nanosecond, where a writer gives them.
python3 - "$work/times.tar" <<'PY'
import io, sys, tarfile
i = tarfile.TarInfo("timed")
i.size, i.mtime = 2, 1600000000
i.pax_headers = {"mtime": "1600000000.5", "atime": "1700000000.000000001", "ctime": "-1.25"}
with tarfile.open(sys.argv[1], "w", format=tarfile.PAX_FORMAT) as t:
    t.addfile(i, io.BytesIO(b"t\n"))
PY
expect_ls times "$work/times.tar" 0
if [ "$fuse" = yes ] && mount_archive times "$work/times.tar"; then
  got=$(TZ=UTC stat -c '%x|%y|%z' "$work/mnt-times/timed")
  want='2023-11-14 22:13:20.000000001 +0000|2020-09-13 12:26:40.500000000 +0000|1969-12-31 23:59:58.750000000 +0000'
  [ "$got" = "$want" ] && ok "times: pax atime, mtime and ctime to the nanosecond" || fail "times: $got, not $want"
  fusermount3 -u "$work/mnt-times"
fi

# Types few writers use: a volume label, a contiguous file, a GNU dump directory, Solaris's pax
# header ('X') naming the member after it, a type no one defines.
python3 - "$work/types.tar" <<'PY'
import io, sys, tarfile
def member(name, type, **attributes):
    i = tarfile.TarInfo(name)
    i.type = type
    for k, v in attributes.items(): setattr(i, k, v)
    return i.tobuf(tarfile.GNU_FORMAT)
path = b"by-solaris-pax-header"
record = b"%d path=%s\n" % (len(path) + 9, path)
with open(sys.argv[1], "wb") as f:
    f.write(member("label", b"V") + member("contig", b"7") + member("dump/", b"D") + member("strange", b"Y"))
    f.write(member("ext", b"X", size=len(record)) + record.ljust(512, b"\0") + member("named-by-its-header", b"0"))
    f.write(bytes(1024))
PY
expect_ls types "$work/types.tar" 0
grep -q ' by-solaris-pax-header$' "$work/types.ls" && ok "types: Solaris's pax header names the member after it" ||
  fail "types: the 'X' header's path is not the member's: $(tail -1 "$work/types.ls")"

# Cut short: inside a member's data, and inside a header. tar says "Unexpected EOF" of the first
# and lists both; ls lists what tar lists and names the byte.
head -c 100000 /dev/urandom >"$work/big"
tar --format=gnu -C "$work" -cf "$work/whole.tar" big && head -c 30000 "$work/whole.tar" >"$work/cut-data.tar"
expect_ls cut-data "$work/cut-data.tar" 1 '^arcvol\.sh ls: .*cut-data\.tar is cut short at byte 30000: big: the archive ends 29488 bytes into it \(of 100000\)$'
# docs/a.txt's header at 0, its bytes at 512, sym's header at 1024.
tar --format=gnu -C "$src" -cf "$work/two.tar" docs/a.txt sym && head -c 1124 "$work/two.tar" >"$work/cut-header.tar"
expect_ls cut-header "$work/cut-header.tar" 1 '^arcvol\.sh ls: .*cut-header\.tar is cut short at byte 1124, inside the header at byte 1024$'

# A header spoilt in the middle: tar skips to the next one it finds; ls lists what tar lists of
# the archive, and names the block and where it went on, with status 1.
tar --format=gnu -C "$src" -cf "$work/spoilt.tar" docs/a.txt sym hard && printf 'XYZ' |
  dd of="$work/spoilt.tar" bs=1 seek=1030 conv=notrunc status=none
"$machine" ls "${on[@]}" "$work/spoilt.tar" >"$work/spoilt.out" 2>"$work/spoilt.err"
status=$?
if [ $status = 1 ] && cmp -s <(columns "$work/spoilt.out") <(tar -tvf "$work/spoilt.tar" 2>/dev/null | columns) &&
  [ "$(wc -l <"$work/spoilt.out")" = 2 ] &&
  [ "$(cat "$work/spoilt.err")" = "arcvol.sh ls: the block at byte 1024 of $work/spoilt.tar is no tar header (its checksum does not hold): skipped to the next header, at byte 1536, as tar does" ]; then
  ok "spoilt: ls lists what tar lists around the spoilt header and names its byte, with status 1"
else fail "spoilt: status $status: $(cat "$work/spoilt.out" "$work/spoilt.err")"; fi
# cat prints what tar -xO prints around it, and says so as ls does, with status 1.
"$machine" cat "${on[@]}" "$work/spoilt.tar" >"$work/spoilt.out" 2>"$work/spoilt.err"
status=$?
if [ $status = 1 ] && cmp -s "$work/spoilt.out" <(tar -xOf "$work/spoilt.tar" 2>/dev/null) && [ -s "$work/spoilt.out" ] &&
  [ "$(cat "$work/spoilt.err")" = "arcvol.sh cat: the block at byte 1024 of $work/spoilt.tar is no tar header (its checksum does not hold): skipped to the next header, at byte 1536, as tar does" ]; then
  ok "spoilt: cat prints what tar -xO prints around the spoilt header and names its byte, with status 1"
else fail "spoilt: cat: status $status: $(cat "$work/spoilt.out" "$work/spoilt.err")"; fi

# A header whose name field is empty, its path all in the ustar prefix (cpio -H ustar writes
# them): tar lists it and what follows; the driver's walk ends there, and ls says so.
python3 - "$work/empty-name.tar" <<'PY'
import sys, tarfile
def member(name, prefix, data):
    h = bytearray(tarfile.TarInfo("x").tobuf(tarfile.USTAR_FORMAT))
    h[0:100], h[345:500] = name.encode().ljust(100, b"\0"), prefix.encode().ljust(155, b"\0")
    h[124:136] = b"%011o\0" % len(data)
    h[148:156] = b" " * 8
    h[148:156] = b"%06o\0 " % sum(h)
    return bytes(h) + data.ljust(512, b"\0")
with open(sys.argv[1], "wb") as f:
    f.write(member("first", "", b"one\n") + member("", "dir/second", b"two\n") + member("third", "", b"three\n") + bytes(1024))
PY
expect_ls empty-name "$work/empty-name.tar" 1 \
  "^arcvol\.sh ls: arcvol's index of .*empty-name\.tar ends at byte 1024 \\(a header with an empty name field\\), though 2 members follow; they are served through further windows$"
# The member after it is served through a further window.
[ "$("$machine" cat "${on[@]}" "$work/empty-name.tar" third 2>/dev/null)" = three ] &&
  ok "empty-name: cat of the member after it" || fail "empty-name: cat third: $("$machine" cat "${on[@]}" "$work/empty-name.tar" third 2>&1)"
# cpio's ustar writes a directory whose path fits the prefix whole with an empty name field.
deep=$(printf 'p%.0s' $(seq 130))
mkdir -p "$work/cpio/$deep" && printf 'deep\n' >"$work/cpio/$deep/file" && printf 'after\n' >"$work/cpio/z"
(cd "$work/cpio" && printf '%s\n' "$deep" "$deep/file" z | cpio --quiet -o -H ustar >"$work/cpio-deep.tar")
expect_ls cpio-deep "$work/cpio-deep.tar" 1 \
  "^arcvol\.sh ls: arcvol's index of .*cpio-deep\.tar ends at byte 0 \(a header with an empty name field\), though 3 members follow; they are served through further windows$"
[ "$("$machine" cat "${on[@]}" "$work/cpio-deep.tar" z 2>/dev/null)" = after ] &&
  ok "cpio-deep: cat of a member after it" || fail "cpio-deep: cat z: $("$machine" cat "${on[@]}" "$work/cpio-deep.tar" z 2>&1)"
exit $failed
