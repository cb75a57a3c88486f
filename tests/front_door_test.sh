#!/usr/bin/env bash
# The front door in a person's hands: every way cat, ls and mount fail, each with its one line on
# stderr (naming arcvol.sh and the command), nothing on stdout and its exit status; and the
# system's own lines only with --verbose.
set -uo pipefail
sysroot=$1 host_build=$2
machine=$host_build/sim/machine
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'for d in "$work"/mnt*; do mountpoint -q "$d" 2>/dev/null && fusermount3 -u "$d"; done; rm -rf "$work"' EXIT
failed=0
fail() { echo "FAIL $*"; failed=1; }

# Archives: a small one by GNU tar with a directory member, and one of 10,000 members by tarfile.
mkdir -p "$work/src/docs"
echo "a file" >"$work/src/a.txt"
echo "notes" >"$work/src/docs/notes.txt"
tar --format=gnu -C "$work/src" -cf "$work/small.tar" a.txt docs
python3 "$here/tarfile_members.py" "$work/many.tar" 10000
head -c 20000 /dev/urandom >"$work/garbage.tar"
printf 'not an archive\n' >"$work/text.tar"
gzip -c "$work/garbage.tar" >"$work/garbage.tar.gz"
: >"$work/empty.tar"
head -c 10240 /dev/zero >"$work/zeros.tar"
mkdir -p "$work/readable" && cp "$work/small.tar" "$work/readable/locked.tar" && chmod 755 "$work/readable" &&
  chmod 000 "$work/readable/locked.tar"
mkdir -p "$work/mnt-oom"
# Past 2 GiB, sparse: a member of 2.2 GB, then one whose header lies past the reach of a request.
python3 - "$work/past2g.tar" <<'PY'
import sys, tarfile
big, after, data = tarfile.TarInfo("big"), tarfile.TarInfo("after"), b"past the reach\n"
big.size, after.size = 2_200_000_000, len(data)
with open(sys.argv[1], "wb") as f:
    f.write(big.tobuf(tarfile.GNU_FORMAT))
    f.seek(512 + big.size)
    f.write(after.tobuf(tarfile.GNU_FORMAT) + data.ljust(512, b"\0") + bytes(10240))
PY
# Archives of exactly 2^31 - 1, 2^31 and 2^31 + 1 bytes, sparse: a member "first", then one
# "last" whose data ends at the archive's last byte, a mark ("!") that is not zero. In the third,
# last's data starts at 2^31, past the reach of a request: the 2 GiB line is for it alone.
python3 - "$work" <<'PY'
import sys, tarfile
work = sys.argv[1]
for n, last_size in ((2**31 - 1, 511), (2**31, 512), (2**31 + 1, 1)):
    last_header = n - last_size - 512
    first, last = tarfile.TarInfo("first"), tarfile.TarInfo("last")
    first.size, last.size = last_header - 512, last_size
    data = b"L" * (last_size - 1) + b"!"
    with open("%s/exactly%d.tar" % (work, n), "wb") as f:
        f.write(first.tobuf(tarfile.GNU_FORMAT))
        f.seek(last_header)
        f.write(last.tobuf(tarfile.GNU_FORMAT) + data)
        f.truncate(n)
    open("%s/exactly%d.last" % (work, n), "wb").write(data)
PY

# row NAME STATUS PATTERN [STDOUT-FILE] -- ARGS...: the machine's status is STATUS, its stderr
# one line matching PATTERN (or nothing, for an empty PATTERN), its stdout empty or STDOUT-FILE.
row() {
  local name=$1 want=$2 pattern=$3 expected_out=/dev/null
  shift 3
  if [ "$1" != -- ]; then expected_out=$1; shift; fi
  shift
  local status=0
  "${runner[@]}" "$machine" "$@" >"$work/out" 2>"$work/err" </dev/null || status=$?
  local lines
  lines=$(grep -c '' "$work/err")
  if [ "$status" != "$want" ]; then fail "$name: status $status, not $want: $(cat "$work/err")"
  elif [ -z "$pattern" ] && [ "$lines" != 0 ]; then fail "$name: stderr is not empty: $(cat "$work/err")"
  elif [ -n "$pattern" ] && { [ "$lines" != 1 ] || ! grep -qE "$pattern" "$work/err"; }; then
    fail "$name: stderr is not one line matching $pattern:"; cat "$work/err"
  elif ! cmp -s "$work/out" "$expected_out"; then fail "$name: stdout differs:"; head -5 "$work/out"
  else echo "ok   $name: status $status${pattern:+: $(cat "$work/err")}"
  fi
}
runner=()

# The number of members a message says were indexed lies between 1 and the archive's count.
indexed_between() {
  local n
  n=$(grep -oE "indexing [0-9]+ members|\(([0-9]+) members so far" "$work/err" | grep -oE '[0-9]+' | head -1)
  if [ -n "$n" ] && [ "$n" -ge 1 ] && [ "$n" -lt "$2" ]; then return 0; fi
  fail "$1: the count of members indexed, '$n', is not between 1 and $2"
}

row "ls of a directory" 1 "^arcvol\.sh ls: $work/src is a directory, not a tar archive; make one of it with tar -cf" \
  -- ls "$work/src"
row "ls of no file" 1 "^arcvol\.sh ls: cannot open $work/none\.tar: No such file or directory; check the path$" \
  -- ls "$work/none.tar"
row "mount of no file" 1 "^arcvol\.sh mount: cannot open $work/none\.tar: No such file or directory" \
  -- mount "$work/none.tar" "$work/mnt-oom"
if [ "$(id -u)" != 0 ]; then
  row "ls of an unreadable file" 1 "^arcvol\.sh ls: cannot open .*locked\.tar: Permission denied; it must be readable" \
    -- ls "$work/readable/locked.tar"
elif command -v setpriv >/dev/null && setpriv --reuid=65534 --regid=65534 --clear-groups test -x "$machine"; then
  runner=(setpriv --reuid=65534 --regid=65534 --clear-groups)
  row "ls of an unreadable file" 1 "^arcvol\.sh ls: cannot open .*locked\.tar: Permission denied; it must be readable" \
    -- ls "$work/readable/locked.tar"
  runner=()
else
  echo "skip ls of an unreadable file: root reads every file, and no other user can run $machine here"
fi
row "ls of random bytes" 1 "^arcvol\.sh ls: $work/garbage\.tar is not a tar archive: its first 512 bytes are no tar header" \
  -- ls "$work/garbage.tar"
row "cat of a line of text" 1 "^arcvol\.sh cat: $work/text\.tar is not a tar archive: its 15 bytes hold no tar header whole$" \
  -- cat "$work/text.tar"
row "mount of random bytes" 1 "^arcvol\.sh mount: .*garbage\.tar is not a tar archive" \
  -- mount "$work/garbage.tar" "$work/mnt-oom"
row "ls of gzip-compressed random bytes" 1 \
  "^arcvol\.sh ls: .*garbage\.tar\.gz \(gzip\) is not a tar archive: its first 512 bytes are no tar header; give a tar archive, plain or compressed$" \
  -- ls "$work/garbage.tar.gz"
printf '%10d %10d %d %s\n' 512 2200000000 0 big >"$work/past2g.index"
past2g="^arcvol\.sh ls: arcvol's index of .*past2g\.tar ends at byte 2200000512 \(past the 2 GiB a request reaches\), though 1 member follows; they are served through further windows$"
row "ls --index of an archive past 2 GiB" 0 "$past2g" "$work/past2g.index" -- ls --index "$work/past2g.tar"
# The listing is the headers' own, past the reach of a request too.
date=$(date -d @0 '+%Y-%m-%d %H:%M')
printf -- '-rw-r--r-- 0/0 2200000000 %s big\n-rw-r--r-- 0/0         15 %s after\n' "$date" "$date" >"$work/past2g.ls"
row "ls of an archive past 2 GiB" 0 "$past2g" "$work/past2g.ls" -- ls "$work/past2g.tar"
for n in 2147483647 2147483648 2147483649; do
  a=$work/exactly$n.tar
  line=""
  if [ $n = 2147483649 ]; then
    line="^arcvol\.sh (ls|cat): arcvol's index of .*exactly$n\.tar ends at byte 2147483136 \(past the 2 GiB a request reaches\), though 1 member follows; they are served through further windows$"
    printf '%10d %10d %d %s\n' 512 2147482624 0 first >"$work/exactly$n.index"
  else
    printf '%10d %10d %d %s\n' 2147483136 $((n - 2147483136)) 0 last 512 2147482112 0 first >"$work/exactly$n.index"
  fi
  row "ls --index of an archive of exactly $n bytes" 0 "$line" "$work/exactly$n.index" -- ls --index "$a"
  # Its last byte, at 2^31 - 1 in the archive of 2^31 bytes, read through arcvol like every other.
  row "cat of the member that ends an archive of exactly $n bytes" 0 "$line" "$work/exactly$n.last" -- cat "$a" last
done
row "ls of an empty file: an empty archive" 0 "" -- ls "$work/empty.tar"
row "ls of a file of zero blocks: an empty archive" 0 "" -- ls "$work/zeros.tar"

echo "a file" >"$work/a.txt"
row "cat of a missing member" 1 "^arcvol\.sh cat: nope: no such member in .*small\.tar; arcvol\.sh ls .*small\.tar lists its members$" \
  "$work/a.txt" -- cat "$work/small.tar" a.txt nope
row "cat of a directory member" 1 "^arcvol\.sh cat: docs/ is a directory in .*small\.tar, not a file" \
  -- cat "$work/small.tar" docs/
row "cat of a directory member, without its slash" 1 "^arcvol\.sh cat: docs is a directory in .*small\.tar, not a file" \
  -- cat "$work/small.tar" docs
row "cat of a directory no header names" 1 "^arcvol\.sh cat: d003 is a directory in .*many\.tar, not a file" \
  -- cat "$work/many.tar" d003

row "ls out of budget" 1 \
  "^arcvol\.sh ls: instruction budget of 5000000 spent while arcvol indexed .*many\.tar \([0-9]+ members so far\); give a larger --budget, or leave it out for none$" \
  -- ls --budget 5000000 "$work/many.tar"
indexed_between "ls out of budget" 10000
row "mount out of budget" 1 "^arcvol\.sh mount: instruction budget of 5000000 spent while arcvol indexed" \
  -- mount --budget 5000000 "$work/many.tar" "$work/mnt-oom"
row "cat out of budget" 1 "^arcvol\.sh cat: instruction budget of 5000000 spent before the run ended; give a larger --budget$" \
  -- cat --budget 5000000 "$work/many.tar" d009/m0009999

oom="arcvol ran out of memory after indexing [0-9]+ members of .*many\.tar: its heap of 256K is full; give it more with --memory, e.g. --memory [0-9]+M$"
row "ls with too little memory" 1 "^arcvol\.sh ls: $oom" -- ls --memory 256K "$work/many.tar"
indexed_between "ls with too little memory" 10000
suggested=$(grep -oE -- '--memory [0-9]+M$' "$work/err" | cut -d' ' -f2)
row "cat with too little memory" 1 "^arcvol\.sh cat: $oom" -- cat --memory 256K "$work/many.tar" d009/m0009999
row "mount with too little memory" 1 "^arcvol\.sh mount: $oom" -- mount --memory 256K "$work/many.tar" "$work/mnt-oom"
mountpoint -q "$work/mnt-oom" && fail "a mount that failed left $work/mnt-oom mounted"
printf 'member 9999\n' >"$work/last"
row "cat with the memory the message suggested ($suggested)" 0 "" "$work/last" \
  -- cat --memory "$suggested" "$work/many.tar" d009/m0009999
row "--memory past the heap window" 2 "^arcvol\.sh ls: --memory of 2147483648 bytes would outgrow the guest's heap window of 1792 MiB \(1879048192 bytes\)$" \
  -- ls --memory 2G "$work/small.tar"
# The heap window exactly, and one byte past it.
"$machine" ls "$work/small.tar" >"$work/small.ls"
row "--memory of exactly the heap window" 0 "" "$work/small.ls" -- ls --memory 1792M "$work/small.tar"
row "--memory one byte past the heap window" 2 \
  "^arcvol\.sh ls: --memory of 1879048193 bytes would outgrow the guest's heap window of 1792 MiB \(1879048192 bytes\)$" \
  -- ls --memory $((1792 * 1024 * 1024 + 1)) "$work/small.tar"
row "mount at no directory" 1 "^arcvol\.sh mount: $work/nowhere is not a directory; make one to mount at \(mkdir -p $work/nowhere\)$" \
  -- mount "$work/small.tar" "$work/nowhere"

# The machine: the native one by default where this host runs it (its trace ends with the count
# of kernel calls through the gate), the emulated one when an option needs it or the host cannot.
if "$machine" check-native >/dev/null 2>&1; then
  "$machine" cat --trace "$work/small.tar" a.txt >/dev/null 2>"$work/err"
  grep -qE '^\[p[0-9]+ t0\] kernel calls: [1-9][0-9]* through the gate' "$work/err" ||
    fail "cat does not run on the native machine by default"
  "$machine" cat --trace --budget 100000000 "$work/small.tar" a.txt >/dev/null 2>"$work/err"
  grep -q 'through the gate' "$work/err" && fail "cat --budget does not run on the emulated machine"
  "$machine" cat --trace --machine emulated "$work/small.tar" a.txt >/dev/null 2>"$work/err"
  grep -q 'through the gate' "$work/err" && fail "cat --machine emulated does not run on the emulated machine"
else
  row "cat where the host has no native machine" 0 "^arcvol\.sh cat: on the emulated machine: " "$work/a.txt" \
    -- cat "$work/small.tar" a.txt
fi

# The system's own lines: none by default, the serial line with --verbose.
row "cat prints only the member" 0 "" "$work/a.txt" -- cat "$work/small.tar" a.txt
row "cat --verbose shows the serial line" 0 "^Arcvol initialized$" "$work/a.txt" -- cat --verbose "$work/small.tar" a.txt

exit $failed
