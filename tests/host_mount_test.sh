#!/usr/bin/env bash
# Archives mounted on the host through arcvol, read by the host's own tools: diff -r against
# what tar -x extracts, sha256sum of every file, eight readers at once, a truncated archive,
# names that try to leave the mount, the trace of one cat, and every way a mount ends.
# Skipped, with the reason, where FUSE cannot be used.
set -uo pipefail
sysroot=$1 host_build=$2
source "$(dirname "$0")/machine_kind.sh"
skip() { echo "SKIP: $*"; exit 77; }
[ -c /dev/fuse ] || skip "no /dev/fuse here"
command -v fusermount3 >/dev/null || skip "no fusermount3 (package fuse3)"

source "$(dirname "$0")/archive_scratch.sh"

# mount NAME ARCHIVE [ARGS...]: serves ARCHIVE at $work/mnt-NAME, its output in $work/NAME.log.
mount_archive() {
  local name=$1 archive=$2
  shift 2
  local dir=$work/mnt-$name
  mkdir -p "$dir"
  "$machine" mount "${on[@]}" "$@" "$archive" "$dir" >"$work/$name.log" 2>&1 &
  local pid=$!
  pids+=("$pid")
  for _ in $(seq 100); do
    mountpoint -q "$dir" && { echo "$pid" >"$work/$name.pid"; return 0; }
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  if grep -qiE 'permission|not permitted|fuse: device not found' "$work/$name.log"; then
    skip "FUSE mounts are not permitted here: $(head -1 "$work/$name.log")"
  fi
  fail "mount of $archive did not come up: $(cat "$work/$name.log")"
  return 1
}

# unmount NAME HOW: fusermount3 -u, or a signal; the machine must end with status 0 and the
# directory must be unmounted.
unmount() {
  local name=$1 how=$2 dir=$work/mnt-$1 pid
  pid=$(cat "$work/$name.pid")
  case "$how" in
    fusermount) fusermount3 -u "$dir" ;;
    *) kill -"$how" "$pid" ;;
  esac
  local status=0
  wait "$pid" || status=$?
  if [ $status -ne 0 ] || mountpoint -q "$dir"; then
    fail "$name: ending with $how gave status $status: $(cat "$work/$name.log")"
  else
    ok "$name: ends cleanly on $how"
  fi
}

# The tree of every archive: text, binary with NUL bytes, empty, 512 and 513 bytes, a 2 MiB
# file, nested and empty directories, names longer than 100 bytes, spaces, a symbolic link.
tree=$work/tree
long=$(printf 'd%.0s' $(seq 60))/$(printf 'n%.0s' $(seq 70)).txt
mkdir -p "$tree/docs/sub" "$tree/empty-dir" "$tree/$(dirname "$long")"
printf 'plain text\nof two lines\n' >"$tree/docs/a.txt"
printf 'bin\0ary\0\0\xff\x01' >"$tree/docs/sub/binary.bin"
: >"$tree/empty.txt"
head -c 512 /dev/urandom >"$tree/block512"
head -c 513 /dev/urandom >"$tree/block513"
head -c $((2 << 20)) /dev/urandom >"$tree/big.bin"
printf 'long name\n' >"$tree/$long"
printf 'spaced\n' >"$tree/docs/with space.txt"
ln -s docs/a.txt "$tree/link-to-a"
ln "$tree/docs/a.txt" "$tree/hard-link-to-a"

archives=()
for format in gnu posix; do
  tar --format=$format -C "$tree" -cf "$work/$format.tar" . && archives+=("$format.tar")
done
python3 - "$tree" "$work/pytarfile.tar" <<'PY' && archives+=("pytarfile.tar")
import sys, tarfile
with tarfile.open(sys.argv[2], "w", format=tarfile.PAX_FORMAT) as t:
    t.add(sys.argv[1], arcname=".")
PY

for a in "${archives[@]}"; do
  name=${a%.tar}
  mount_archive "$name" "$work/$a" || continue
  dir=$work/mnt-$name
  mkdir -p "$work/x-$name" && tar -C "$work/x-$name" -xf "$work/$a"
  if out=$(diff -r --no-dereference "$work/x-$name" "$dir" 2>&1); then ok "$a: diff -r against tar -x finds no difference"
  else fail "$a: diff -r: $out"; fi
  want=$(cd "$work/x-$name" && find . -type f -print0 | sort -z | xargs -0 sha256sum)
  got=$(cd "$dir" && find . -type f -print0 | sort -z | xargs -0 sha256sum)
  [ "$want" = "$got" ] && ok "$a: sha256sum of every file matches" || fail "$a: sha256sum differs"
  # Eight readers of different files at once.
  files=(big.bin block512 block513 docs/a.txt docs/sub/binary.bin "docs/with space.txt" "$long" empty.txt)
  readers=()
  for i in "${!files[@]}"; do
    cat "$dir/${files[$i]}" >"$work/reader-$name-$i" &
    readers+=($!)
  done
  wait_ok=1
  for i in "${!files[@]}"; do
    wait "${readers[$i]}"
    cmp -s "$work/reader-$name-$i" "$tree/${files[$i]}" || { wait_ok=0; fail "$a: parallel reader of ${files[$i]} differs"; }
  done
  [ $wait_ok = 1 ] && ok "$a: eight parallel readers all match"
  [ "$(readlink "$dir/link-to-a")" = docs/a.txt ] && ok "$a: the symbolic link" || fail "$a: symbolic link"
  echo x 2>/dev/null >"$dir/docs/a.txt" && fail "$a: a write went through" || ok "$a: read-only"
done
unmount gnu fusermount
unmount posix TERM
unmount pytarfile INT

# Two long names that share their first 100 bytes: arcvol indexes both headers under the same
# cut name and opens the later one, so the earlier is served through a window of its own.
shadow=$work/shadow
prefix=$(printf 's%.0s' $(seq 100))
mkdir -p "$shadow" && printf 'first\n' >"$shadow/${prefix}-one" && printf 'second\n' >"$shadow/${prefix}-two"
tar --format=gnu -C "$shadow" -cf "$work/shadow.tar" "${prefix}-one" "${prefix}-two"
if mount_archive shadow "$work/shadow.tar"; then
  [ "$(cat "$work/mnt-shadow/${prefix}-two")" = second ] && ok "shadow: the later copy is served" ||
    fail "shadow: later copy"
  [ "$(cat "$work/mnt-shadow/${prefix}-one")" = first ] && ok "shadow: the earlier file, through its own window" ||
    fail "shadow: the earlier file of the same indexed name does not read as its own bytes"
  unmount shadow fusermount
fi

# A truncated archive: the members before the cut are served.
head -c 3000 "$work/gnu.tar" >"$work/truncated.tar"
if mount_archive truncated "$work/truncated.tar"; then
  n=$(find "$work/mnt-truncated" | wc -l)
  [ "$n" -ge 1 ] && ok "truncated: mounted, $n paths shown" || fail "truncated: nothing shown"
  unmount truncated fusermount
fi

# Archive paths with the characters FUSE's options give a meaning to: the mount comes up, and the
# system's table of mounts names the archive as it is (a backslash there written as \134).
mkdir -p "$work/odd,dir"
for odd in 'a,b.tar' 'back\slash.tar'; do
  cp "$work/gnu.tar" "$work/odd,dir/$odd"
  name=odd-$(tr -c 'a-z' '-' <<<"${odd%.tar}")
  mount_archive "$name" "$work/odd,dir/$odd" || continue
  source=$(awk -v d="$work/mnt-$name" '$2 == d { print $1 }' /proc/mounts)
  [ "$(printf '%b' "${source//\\134/\\\\}")" = "arcvol:$work/odd,dir/$odd" ] &&
    cmp -s "$work/mnt-$name/docs/a.txt" "$tree/docs/a.txt" && ok "$odd: mounted, served, and named as it is" ||
    fail "$odd: mounted as $source"
  unmount "$name" fusermount
done

# Names that try to leave the mount, and garbage.
python3 - "$work/escape.tar" <<'PY'
import io, sys, tarfile
with tarfile.open(sys.argv[1], "w", format=tarfile.GNU_FORMAT) as t:
    for name in ["../escape.txt", "/abs/file.txt", "a/../../b.txt", "ok/inside.txt", "./dot/x.txt"]:
        data = ("bytes of " + name + "\n").encode()
        info = tarfile.TarInfo(name)
        info.size = len(data)
        t.addfile(info, io.BytesIO(data))
PY
if mount_archive escape "$work/escape.tar"; then
  d=$work/mnt-escape
  listing=$(cd "$d" && find . | sort | tr '\n' ' ')
  [ "$listing" = ". ./abs ./abs/file.txt ./dot ./dot/x.txt ./ok ./ok/inside.txt " ] &&
    ok "escape: only names inside the mount are shown" || fail "escape: listing $listing"
  [ "$(cat "$d/abs/file.txt")" = "bytes of /abs/file.txt" ] && ok "escape: an absolute name is served inside" ||
    fail "escape: absolute name"
  [ ! -e "$work/escape.txt" ] && [ ! -e "$work/b.txt" ] && ok "escape: nothing written outside" ||
    fail "escape: a file appeared outside"
  unmount escape fusermount
fi
head -c 20000 /dev/urandom >"$work/garbage.tar"
mkdir -p "$work/mnt-garbage"
if "$machine" mount "$work/garbage.tar" "$work/mnt-garbage" >"$work/garbage.log" 2>&1; then
  fail "garbage: mounted"
elif mountpoint -q "$work/mnt-garbage"; then fail "garbage: left mounted"
elif grep -q 'garbage.tar is not a tar archive' "$work/garbage.log"; then ok "garbage: refused, not a tar archive"
else fail "garbage: $(cat "$work/garbage.log")"; fi

# The trace of one cat: the open through the VFS server, arcvol's open of the archive, the reads.
if mount_archive traced "$work/gnu.tar" --trace; then
  cat "$work/mnt-traced/docs/with space.txt" >/dev/null
  sleep 0.2
  log=$work/traced.log
  grep -q 'rpc(2, "open") request .*path="/mnt/./docs/with space.txt"' "$log" &&
    grep -q '\[p2 native\] rpc(4, "open") request .*path="./docs/with space.txt"' "$log" &&
    grep -q 'rpc(4, "read") request 12 bytes: handle=0x[0-9a-f]* size=7 pos=0' "$log" &&
    grep -q 'rpc_return("read") reply 11 bytes: count=7' "$log" &&
    ok "traced: the RPCs behind one cat" || fail "traced: $(grep -E '"(open|read)"' "$log" | head)"
  # Read again, and once more by another program: the file was opened in arcvol once for the
  # mount, and the kernel kept its pages, so neither sends a request.
  cat "$work/mnt-traced/docs/with space.txt" >/dev/null
  head -c 3 "$work/mnt-traced/docs/with space.txt" >/dev/null
  sleep 0.2
  opens=$(grep -c 'rpc(2, "open") request .*with space.txt' "$log")
  reads=$(grep -c 'rpc(4, "read") request 12 bytes: handle=0x[0-9a-f]* size=7 pos=0' "$log")
  [ "$opens" = 1 ] && [ "$reads" = 1 ] && ok "traced: three reads of a file, one open and one read in arcvol" ||
    fail "traced: three reads of a file sent $opens opens and $reads reads"
  unmount traced fusermount
fi
exit $failed
