#!/usr/bin/env bash
# Archives that one mount of arcvol cannot serve whole, written at test time by real writers:
# names alike in the 99 bytes the driver keeps, a header with an empty name field (cpio), a
# header whose checksum does not hold, and a sparse archive past 2 GiB. Each file is read
# through cat (every member, and each by the path tar -t prints) and through the mount, and held
# against tar -x of the same archive; the front door's lines are held against the table.
set -uo pipefail
sysroot=$1 host_build=$2
source "$(dirname "$0")/machine_kind.sh"
source "$(dirname "$0")/archive_scratch.sh"
can_mount=1
{ [ -c /dev/fuse ] && command -v fusermount3 >/dev/null; } || can_mount=0

# The sources: a directory whose path is 116 bytes, and two files of one name under two directories.
deep=d/$(printf 'p%.0s' $(seq 114))
# Under a path too long for the name field, tarfile's ustar keeps "same.txt" alone there for both.
far=s/$(printf 'f%.0s' $(seq 60))/$(printf 'g%.0s' $(seq 50))
mkdir -p "$work/src/$deep" "$work/src/$far/one" "$work/src/$far/two"
for i in 1 2 3; do printf 'file %s of the deep directory\n' "$i" >"$work/src/$deep/file$i.txt"; done
printf 'the first same.txt\n' >"$work/src/$far/one/same.txt"
printf 'the second same.txt, longer\n' >"$work/src/$far/two/same.txt"
(cd "$work/src" && tar --format=gnu -cf "$work/deep-gnu.tar" d)
(cd "$work/src" && tar --format=pax -cf "$work/deep-pax.tar" d)
(cd "$work/src" && bsdtar -cf "$work/deep-bsdtar.tar" d)
(cd "$work/src" && python3 -c 'import tarfile; t = tarfile.open("'"$work"'/deep-tarfile.tar", "w", format=tarfile.GNU_FORMAT); t.add("d"); t.close()')
(cd "$work/src" && python3 -c 'import tarfile; t = tarfile.open("'"$work"'/same-ustar.tar", "w", format=tarfile.USTAR_FORMAT); t.add("s"); t.close()')
# cpio writes a directory whose path fits the ustar prefix with an empty name field.
cpio_dir=$(printf 'c%.0s' $(seq 60))/$(printf 'q%.0s' $(seq 40))
mkdir -p "$work/cpio/$cpio_dir" && printf 'before\n' >"$work/cpio/before.txt" &&
  printf 'inside\n' >"$work/cpio/$cpio_dir/in.txt" && printf 'after\n' >"$work/cpio/after.txt"
(cd "$work/cpio" && { echo before.txt; find c* | sort; echo after.txt; } | cpio -o -H ustar 2>/dev/null >"$work/cpio.tar")
# GNU tar's a, b, c, d, with b's size field garbled: its checksum no longer holds and the driver's
# walk takes it for a size no position reaches.
mkdir -p "$work/bad" && for m in a b c d; do printf 'member %s\n' "$m" >"$work/bad/$m"; done
tar --format=gnu -C "$work/bad" -cf "$work/badsum.tar" a b c d
python3 - "$work/badsum.tar" <<'PY'
import sys
with open(sys.argv[1], "r+b") as f:
    f.seek(1024 + 124)
    f.write(b"77777777777")
PY
# Past 2 GiB, sparse: a member of 2 GiB - 1 MiB, one of 4 MiB across the 2 GiB mark, one past
# it, one of 2.2 GB that no window holds, and one after it.
python3 - "$work/big.tar" <<'PY'
import sys, tarfile
members = [("m1", 2**31 - 2**20), ("m2", 4 << 20), ("m3", 1 << 20), ("huge", 2_200_000_000), ("m4", 1000)]
with open(sys.argv[1], "wb") as f:
    at = 0
    for name, size in members:
        i = tarfile.TarInfo(name)
        i.size = size
        f.seek(at)
        f.write(i.tobuf(tarfile.GNU_FORMAT))
        for mark in (0, size // 2, size - 64):  # a few bytes that are not zeros, where they could be lost
            f.seek(at + 512 + mark)
            f.write((name + "@" + str(mark)).encode().ljust(64, b"#")[:min(64, size - mark)])
        at += 512 + (size + 511) // 512 * 512
    f.truncate(at + 10240)
PY

# case NAME|ARCHIVE|STATUS|LINES...: cat's exit status for this archive and the front door's lines
# (each a pattern), in order; the mount says all but the block tar skips, which it serves around.
cases=(
  "deep-gnu|$work/deep-gnu.tar|0"
  "deep-pax|$work/deep-pax.tar|0"
  "deep-bsdtar|$work/deep-bsdtar.tar|0"
  "deep-tarfile|$work/deep-tarfile.tar|0"
  "same-ustar|$work/same-ustar.tar|0"
  "cpio|$work/cpio.tar|0|arcvol's index of .*cpio\.tar ends at byte [0-9]+ \(a header with an empty name field\), though 3 members follow; they are served through further windows"
  "badsum|$work/badsum.tar|1|the block at byte 1024 of .*badsum\.tar is no tar header \(its checksum does not hold\): skipped to the next header, at byte 2048, as tar does|arcvol's index of .*badsum\.tar ends at byte 1024 \(a header whose checksum does not hold\), though 2 members follow; they are served through further windows"
)

# The lines of stderr that are not the system's, held against the patterns given.
expect_lines() {
  local what=$1 file=$2
  shift 2
  local got want=$#
  got=$(grep -c '' "$file")
  [ "$got" = "$want" ] || { fail "$what: $got lines on stderr, not $want:"; cat "$file"; return 1; }
  local i=1
  for pattern in "$@"; do
    sed -n "${i}p" "$file" | grep -qE "^arcvol\.sh [a-z]+: $pattern\$" || {
      fail "$what: line $i is not $pattern:"
      sed -n "${i}p" "$file"
      return 1
    }
    i=$((i + 1))
  done
}

for row in "${cases[@]}"; do
  IFS='|' read -r -a fields <<<"$row"
  name=${fields[0]} archive=${fields[1]} want=${fields[2]} lines=("${fields[@]:3}") mount_lines=()
  for line in "${lines[@]}"; do [[ $line == "the block at byte"* ]] || mount_lines+=("$line"); done
  mkdir -p "$work/x-$name"
  tar -xf "$archive" -C "$work/x-$name" 2>/dev/null
  tar -xOf "$archive" >"$work/$name.all" 2>/dev/null
  status=0
  "$machine" cat "${on[@]}" "$archive" >"$work/$name.out" 2>"$work/$name.err" || status=$?
  if [ "$status" != "$want" ]; then fail "$name: cat of every member: status $status: $(cat "$work/$name.err")"
  elif ! cmp -s "$work/$name.out" "$work/$name.all"; then fail "$name: cat of every member differs from tar -xO"
  elif expect_lines "$name: cat" "$work/$name.err" "${lines[@]}"; then ok "$name: cat of every member is tar -xO's"; fi
  bad=0
  while IFS= read -r path; do
    [ -f "$work/x-$name/$path" ] || continue
    status=0
    "$machine" cat "${on[@]}" "$archive" "$path" >"$work/one" 2>/dev/null || status=$?
    [ "$status" = "$want" ] && cmp -s "$work/one" "$work/x-$name/$path" ||
      { fail "$name: cat $path: status $status, or not its bytes"; bad=1; }
  done < <(tar -tf "$archive" 2>/dev/null)
  [ "$bad" = 0 ] && ok "$name: cat of each file by the path tar -t prints"
  [ "$can_mount" = 1 ] || continue
  if mount_at "$name" "$archive"; then
    if diff -r "$work/x-$name" "$work/mnt-$name" >"$work/diff" 2>&1; then ok "$name: the mount is what tar -x lays out"
    else fail "$name: the mount differs from tar -x:"; head -5 "$work/diff"; fi
    fusermount3 -u "$work/mnt-$name"
    wait "${pids[-1]}"
    expect_lines "$name: mount" "$work/$name.mount" "${mount_lines[@]}" && ok "$name: the mount's lines"
  fi
done

# cat takes a member by its indexed name too: the deep files share theirs, which finds the last.
last=$(tar -tf "$work/deep-gnu.tar" | tail -1)
"$machine" cat "${on[@]}" "$work/deep-gnu.tar" "${deep:0:99}" >"$work/one" 2>/dev/null &&
  cmp -s "$work/one" "$work/src/$last" && ok "cat by an indexed name several files share: the last" ||
  fail "cat by the indexed name of the deep files is not the last one's bytes ($last)"

# Past 2 GiB: the members across and past the mark read right, the one no window holds is refused.
big=$work/big.tar
big_lines=("arcvol's index of .*big\.tar ends at byte 2150630400 \(past the 2 GiB a request reaches\), though 3 members follow; they are served through further windows"
  "arcvol's index of .*big\.tar from byte 2146435584 ends at byte 4351680000 \(past the 2 GiB a request reaches\), though 1 member follows; they are served through further windows")
for m in m2 m3 m4; do
  tar -xOf "$big" "$m" >"$work/want.$m" 2>/dev/null
  status=0
  "$machine" cat "${on[@]}" "$big" "$m" >"$work/got.$m" 2>"$work/err.$m" || status=$?
  [ "$status" = 0 ] && cmp -s "$work/got.$m" "$work/want.$m" && expect_lines "cat big $m" "$work/err.$m" "${big_lines[@]}" &&
    ok "big: cat $m is tar -xO's" || fail "big: cat $m: status $status, or its bytes differ"
done
status=0
"$machine" cat "${on[@]}" "$big" huge >"$work/got.huge" 2>"$work/err.huge" || status=$?
[ "$status" = 1 ] && [ ! -s "$work/got.huge" ] &&
  expect_lines "cat big huge" "$work/err.huge" "${big_lines[@]}" \
    "huge: not served: its 2200000000 bytes do not fit one window of arcvol's: 2 GiB with its header is the farthest a request reaches" &&
  ok "big: cat of the member no window holds: refused in one line, status 1" || fail "big: cat huge: status $status"
if [ "$can_mount" = 1 ] && mount_at big "$big"; then
  for m in m2 m3 m4; do
    cmp -s "$work/mnt-big/$m" "$work/want.$m" && ok "big: the mount's $m is tar -xO's" || fail "big: the mount's $m differs"
  done
  head -c 1 "$work/mnt-big/huge" >/dev/null 2>"$work/huge.err" && fail "big: the mount read huge" ||
    { grep -q "Input/output error" "$work/huge.err" && ok "big: the mount's huge is an I/O error"; } ||
    fail "big: huge: $(cat "$work/huge.err")"
  fusermount3 -u "$work/mnt-big"
  wait "${pids[-1]}"
  expect_lines "big: mount" "$work/big.mount" "${big_lines[@]}" \
    "not served, so reads fail with EIO: huge: its 2200000000 bytes do not fit one window of arcvol's: 2 GiB with its header is the farthest a request reaches" &&
    ok "big: the mount's lines"
fi
# A member of 9 GiB, whose size only the base-256 form holds (tarfile writes it so for GNU
# archives), between two small ones: refused in one line, and the one after it served.
python3 - "$work/base256.tar" <<'PY'
import sys, tarfile
with open(sys.argv[1], "wb") as f:
    at = 0
    for name, size in (("b1", 1000), ("b256", 9 << 30), ("b2", 1000)):
        i = tarfile.TarInfo(name)
        i.size = size
        f.seek(at)
        f.write(i.tobuf(tarfile.GNU_FORMAT))
        f.seek(at + 512)
        f.write((name + " ").encode() * 8)
        at += 512 + (size + 511) // 512 * 512
    f.truncate(at + 10240)
PY
b256=$work/base256.tar
for m in b1 b2; do
  status=0
  tar -xOf "$b256" "$m" >"$work/want.$m" 2>/dev/null
  "$machine" cat "${on[@]}" "$b256" "$m" >"$work/got.$m" 2>/dev/null || status=$?
  [ "$status" = 0 ] && cmp -s "$work/got.$m" "$work/want.$m" && ok "base-256: cat $m is tar -xO's" ||
    fail "base-256: cat $m: status $status, or its bytes differ"
done
status=0
"$machine" cat "${on[@]}" "$b256" b256 >"$work/got.b256" 2>"$work/err.b256" || status=$?
[ "$status" = 1 ] && [ ! -s "$work/got.b256" ] &&
  grep -q '^arcvol.sh cat: b256: not served: its 9663676416 bytes do not fit one window' "$work/err.b256" &&
  ok "base-256: the 9 GiB member is refused in one line, status 1" ||
  fail "base-256: cat b256: status $status: $(cat "$work/err.b256")"

exit $failed
