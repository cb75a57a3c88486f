#!/usr/bin/env bash
# The front door on an archive of a million members, with default options, as a person types it:
# ls, cat of the last member, and mount with find | wc -l, each timed with its host memory peak.
# The archive is made here by Python's tarfile (tests/tarfile_members.py). It runs for minutes,
# so it is run on demand rather than by ./arcvol.sh test:
#
#   tests/million_members.sh [MEMBERS [MACHINE]]   (1000000 members, the front door's machine by default)
set -uo pipefail
cd "$(dirname "$0")/.."
members=${1:-1000000}
on=()
[ -n "${2:-}" ] && on=(--machine "$2")
./arcvol.sh build >/dev/null || exit 1
work=$(mktemp -d)
dir=$work/mnt
mount_pid=
cleanup() {
  mountpoint -q "$dir" 2>/dev/null && fusermount3 -u "$dir"
  [ -n "$mount_pid" ] && kill "$mount_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
failed=0
fail() { echo "FAIL $*"; failed=1; }

# Figures go to the script's standard output, whatever the commands' streams are bound to.
exec 3>&1
# measure WHAT COMMAND...: runs COMMAND, prints its wall time and host memory peak.
measure() {
  local what=$1
  shift
  python3 - "$what" "$@" <<'PY'
import os, resource, subprocess, sys, time
t0 = time.monotonic()
status = subprocess.call(sys.argv[2:])
peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024
with os.fdopen(3, "w") as figures:
    print("%-44s %8.1f s  host peak %6.0f MiB" % (sys.argv[1], time.monotonic() - t0, peak), file=figures)
sys.exit(status)
PY
}

archive=$work/members.tar
measure "tarfile writes $members members" python3 tests/tarfile_members.py "$archive" "$members" || exit 1
echo "archive: $(stat -c %s "$archive") bytes"
last=$(printf 'd%03d/m%07d' $(((members - 1) / 1000)) $((members - 1)))

measure "arcvol.sh ls" ./arcvol.sh ls "${on[@]}" "$archive" >"$work/ls.out" 2>"$work/ls.err" || fail "ls: $(cat "$work/ls.err")"
[ -s "$work/ls.err" ] && fail "ls wrote to stderr: $(head -3 "$work/ls.err")"
lines=$(wc -l <"$work/ls.out")
[ "$lines" = "$members" ] && [ "$(tail -1 "$work/ls.out" | awk '{print $NF}')" = "$last" ] &&
  echo "ok   ls lists $lines members, the last one last" || fail "ls lists $lines members, not $members, or not $last last"

measure "arcvol.sh ls --index" ./arcvol.sh ls --index "${on[@]}" "$archive" >"$work/ls.out" 2>"$work/ls.err" ||
  fail "ls --index: $(cat "$work/ls.err")"
[ -s "$work/ls.err" ] && fail "ls --index wrote to stderr: $(head -3 "$work/ls.err")"
lines=$(wc -l <"$work/ls.out")
[ "$lines" = "$members" ] && echo "ok   ls --index lists $lines entries" || fail "ls --index lists $lines entries, not $members"
first_line=$(head -1 "$work/ls.out")
expected_first=$(python3 - "$archive" <<'PY'
import sys, tarfile
with tarfile.open(sys.argv[1]) as t:
    last = None
    for last in t:
        pass
print("%10d %10d 0 %s" % (last.offset_data, last.size, last.name))
PY
)
[ "$first_line" = "$expected_first" ] && echo "ok   ls --index's first line is the last member as tarfile reads it: $first_line" ||
  fail "ls --index's first line '$first_line', tarfile: '$expected_first'"

measure "arcvol.sh cat of the last member" ./arcvol.sh cat "${on[@]}" "$archive" "$last" >"$work/cat.out" 2>"$work/cat.err" ||
  fail "cat: $(cat "$work/cat.err")"
tar -xOf "$archive" "$last" >"$work/cat.want"
cmp -s "$work/cat.out" "$work/cat.want" && [ ! -s "$work/cat.err" ] &&
  echo "ok   cat of $last prints '$(cat "$work/cat.out")', as tar -xOf does" || fail "cat of $last: $(head -c 200 "$work/cat.out")"

if [ ! -c /dev/fuse ] || ! command -v fusermount3 >/dev/null; then
  echo "skip mount: no FUSE here"
  exit $failed
fi
mkdir -p "$dir"
python3 - "$work/mount.peak" ./arcvol.sh mount "${on[@]}" "$archive" "$dir" 2>"$work/mount.err" <<'PY' &
import resource, subprocess, sys
status = subprocess.call(sys.argv[2:])
open(sys.argv[1], "w").write("%d\n" % (resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss // 1024))
sys.exit(status)
PY
mount_pid=$!
t0=$(date +%s.%N)
until mountpoint -q "$dir"; do
  kill -0 "$mount_pid" 2>/dev/null || { fail "mount ended: $(cat "$work/mount.err")"; exit 1; }
  sleep 0.2
done
t1=$(date +%s.%N)
printf '%-44s %8.1f s\n' "arcvol.sh mount, until mounted" "$(awk "BEGIN { print $t1 - $t0 }")"
paths=$(find "$dir" | wc -l)
t2=$(date +%s.%N)
printf '%-44s %8.1f s\n' "find | wc -l on the mount" "$(awk "BEGIN { print $t2 - $t1 }")"
want=$((members + (members + 999) / 1000 + 1))
[ "$paths" = "$want" ] && echo "ok   find | wc -l: $paths (the root, $(((members + 999) / 1000)) directories, $members files)" ||
  fail "find | wc -l: $paths, not $want"
cmp -s "$dir/$last" "$work/cat.want" && echo "ok   cat $dir/$last: '$(cat "$dir/$last")'" || fail "cat of $last on the mount"
root_time=$(stat -c %Y "$dir")
[ "$root_time" = "$(stat -c %Y "$archive")" ] && echo "ok   the root's mtime is the archive's: $(date -d @"$root_time")" ||
  fail "the root's mtime $root_time is not the archive's"
fusermount3 -u "$dir"
wait "$mount_pid" || fail "mount: $(cat "$work/mount.err")"
mount_pid=
printf '%-44s %8s    host peak %6s MiB\n' "arcvol.sh mount, mounted and walked" "" "$(cat "$work/mount.peak")"
[ -s "$work/mount.err" ] && fail "mount wrote to stderr: $(head -3 "$work/mount.err")"
exit $failed
