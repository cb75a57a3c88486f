#!/usr/bin/env bash
# The machine's cat and ls: members printed through arcvol, a member it does not hold, the index
# as arcvol keeps it, and the conversation under --trace; on the repository's sample archive and
# on archives GNU tar writes here. What is expected is worked out by Python's tarfile and GNU tar.
set -uo pipefail
sysroot=$1 host_build=$2
source "$(dirname "$0")/machine_kind.sh"
machine=$host_build/sim/machine
sample=$(cd "$(dirname "$0")/.." && pwd)/examples/sample.tar
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0

fail() { echo "FAIL $1"; failed=1; }
ok() { echo "ok   $1"; }

# run NAME ARGS...: the machine's stdout, stderr and status in $work/NAME.{out,err,status}
run() {
  local name=$1
  shift
  "$machine" "$1" "${on[@]}" "${@:2}" >"$work/$name.out" 2>"$work/$name.err"
  echo $? >"$work/$name.status"
}

# expect_status NAME STATUS
expect_status() {
  local got
  got=$(cat "$work/$1.status")
  [ "$got" = "$2" ] || { fail "$1: status $got, not $2"; cat "$work/$1.err"; return 1; }
}

# expect_same NAME WHAT EXPECTED-FILE: $work/NAME.WHAT holds exactly EXPECTED-FILE's bytes
expect_same() {
  if cmp -s "$work/$1.$2" "$3"; then return 0; fi
  fail "$1: std$2 differs"
  diff <(od -c "$3") <(od -c "$work/$1.$2") | head -20
  return 1
}

# expect_line NAME WHAT PATTERN: some line of $work/NAME.WHAT matches PATTERN
expect_line() {
  grep -qE "$3" "$work/$1.$2" || { fail "$1: no line of std$2 matches $3"; head -50 "$work/$1.$2"; return 1; }
}

# What cat and ls must print for an archive, worked out by tarfile from the archive's bytes: the
# regular members in archive order, each name once with the bytes of its last copy; the index
# lines, last header first, with the name as its 100-byte field holds it (99 bytes at most).
python3 - "$sample" "$work/sample.cat" "$work/sample.ls" <<'EOF'
import sys, tarfile
archive, cat_file, ls_file = sys.argv[1:]
data = open(archive, "rb").read()
members = list(tarfile.open(archive))
field = lambda m: data[m.offset_data - 512:m.offset_data - 412].split(b"\0")[0][:99]
last = {}
for m in members:
    last[field(m)] = m
with open(cat_file, "wb") as out:
    for m in members:
        if m.isreg() and last[field(m)] is m:
            out.write(data[m.offset_data:m.offset_data + m.size])
with open(ls_file, "wb") as out:
    for m in reversed(members):
        out.write(b"%10d %10d %s %s\n" % (m.offset_data, m.size, m.type or b"0", field(m)))
EOF
[ -s "$work/sample.cat" ] || fail "tarfile found no member in $sample"

run cat_sample cat "$sample"
expect_status cat_sample 0 && expect_same cat_sample out "$work/sample.cat" && expect_same cat_sample err /dev/null &&
  ok "cat prints every member of the sample once, the later copy of a name stored twice, and nothing else"
run cat_verbose cat --verbose "$sample"
expect_status cat_verbose 0 && expect_same cat_verbose out "$work/sample.cat" &&
  printf 'Arcvol initialized\n' >"$work/serial_only" && expect_same cat_verbose err "$work/serial_only" &&
  ok "cat --verbose shows the system's serial line on stderr"

# A member that is not there: named on stderr in one line, the others printed all the same.
first=$(tar -tf "$sample" | grep -v '/$' | head -1)
second=$(tar -tf "$sample" | grep -v '/$' | sed -n 2p)
run cat_missing cat "$sample" "$first" missing "$second"
tar -xOf "$sample" "$first" "$second" >"$work/two_members"
if expect_status cat_missing 1 && expect_same cat_missing out "$work/two_members"; then
  lines=$(cat "$work/cat_missing.err")
  if [ "$(grep -c '' <<<"$lines")" = 1 ] && grep -q '^arcvol\.sh cat: missing: no such member' <<<"$lines"; then
    ok "cat of a missing member exits 1 with one line naming it, and prints the others"
  else
    fail "cat of a missing member: stderr is not one line naming it:"
    cat "$work/cat_missing.err"
  fi
fi

# The same with a name longer than any arcvol keeps, which no request line to arccat holds.
long_missing=$(printf 'x%.0s' $(seq 300))
run cat_long_missing cat "$sample" "$first" "$long_missing" "$second"
expect_status cat_long_missing 1 && expect_same cat_long_missing out "$work/two_members" &&
  [ "$(grep -c '' "$work/cat_long_missing.err")" = 1 ] && expect_line cat_long_missing err "^arcvol\.sh cat: $long_missing: no such member" &&
  ok "cat of a missing member longer than any name arcvol keeps: one line, the others printed"

# More members than one delivery of the console holds requests for (4 KiB): each request line
# that a delivery splits is read whole.
mkdir -p "$work/many/m"
for i in $(seq 1000 1400); do echo "member $i" >"$work/many/m/$i"; done
tar --format=gnu -C "$work/many" -cf "$work/many.tar" m
run cat_many cat "$work/many.tar"
tar -xOf "$work/many.tar" >"$work/many.cat"
expect_status cat_many 0 && expect_same cat_many out "$work/many.cat" && expect_same cat_many err /dev/null &&
  ok "cat of 401 members, their requests more than one console delivery holds"

run ls_sample ls --index "$sample"
expect_status ls_sample 0 && expect_same ls_sample out "$work/sample.ls" &&
  ok "ls --index lists the index last header first: data offset, size, type, name"
# expect_listed NAME ARCHIVE: $work/NAME.out is what tar -tvf ARCHIVE prints. tar aligns its
# columns as it goes, ls over the whole listing: the runs of spaces between the first five columns
# are one space in both.
expect_listed() {
  local columns='s/^(\S+) +(\S+) +(\S+) +(\S+) +(\S+) /\1 \2 \3 \4 \5 /'
  tar -tvf "$2" | sed -E "$columns" >"$work/$1.tar-tv"
  sed -E "$columns" "$work/$1.out" >"$work/$1.columns"
  expect_same "$1" columns "$work/$1.tar-tv"
}
run ls_tv ls "$sample"
expect_status ls_tv 0 && expect_listed ls_tv "$sample" &&
  ok "ls lists the sample as tar -tv does"

# The conversation: the mount the VFS server passes on, the member's open and arcvol's reply,
# the client's read straight to arcvol and its reply, each with decoded fields.
size=$(tar -tvf "$sample" "$first" | awk '{print $3}')
run trace cat --trace "$sample" "$first"
expect_status trace 0 &&
  expect_line trace err '^\[p2 native\] rpc\([0-9]+, "mount"\) request [0-9]+ bytes: file="/dev/disk0"$' &&
  expect_line trace err "^\\[p2 native\\] rpc\\([0-9]+, \"open\"\\) request [0-9]+ bytes: path=\"$first\" fs=0x[0-9a-f]+\$" &&
  expect_line trace err '^\[p[0-9]+ t[0-9]+\] rpc_return\("open"\) reply 12 bytes: error=0 handle=0x[0-9a-f]+ reserved=0$' &&
  expect_line trace err "^\\[p[0-9]+ t1\\] rpc_call\\([0-9]+, \"read\"\\) request 12 bytes: handle=0x[0-9a-f]+ size=$size pos=0\$" &&
  expect_line trace err "^\\[p[0-9]+ t[0-9]+\\] rpc_return\\(\"read\"\\) reply $((size + 4)) bytes: count=$size data=<$size bytes: " &&
  expect_same trace out <(tar -xOf "$sample" "$first") &&
  ok "--trace shows mount, open and read between the VFS server, arcvol and the client"
if [ "$machine_kind" = native ]; then
  expect_line trace err '^\[p[0-9]+ t0\] kernel calls: [1-9][0-9]* through the gate, 0 trapped$' &&
    ! grep -qE 'kernel calls: [0-9]+ through the gate, [1-9]' "$work/trace.err" &&
    ok "--trace ends with the kernel calls of each process, every one through the gate"
fi
run trace_missing cat --trace "$sample" missing
expect_status trace_missing 1 &&
  expect_line trace_missing err '^\[p[0-9]+ t[0-9]+\] rpc_return\("open"\) reply 12 bytes: error=1 handle=null reserved=0$' &&
  ok "--trace shows arcvol's not-found reply"

# An archive by GNU tar with a name longer than its field, an empty member, binary bytes with
# NULs, and a name stored twice.
mkdir -p "$work/src"
long=$(printf 'd%.0s' $(seq 59))/$(printf 'f%.0s' $(seq 60))
mkdir -p "$work/src/${long%/*}"
echo "a long name's member" >"$work/src/$long"
: >"$work/src/empty"
head -c 513 /dev/urandom | tr 'A' '\0' >"$work/src/binary"
echo "first copy" >"$work/src/twice"
tar --format=gnu -cf "$work/made.tar" -C "$work/src" "${long%/*}" empty binary twice
echo "second copy, the one served" >"$work/src/twice"
tar --format=gnu -rf "$work/made.tar" -C "$work/src" twice
cut=${long:0:99}

run ls_made ls --index "$work/made.tar"
expect_status ls_made 0 &&
  expect_line ls_made out "^ +[0-9]+ +[0-9]+ L ././@LongLink\$" &&
  expect_line ls_made out "^ +[0-9]+ +21 0 $cut\$" &&
  [ "$(grep -c ' twice$' "$work/ls_made.out")" = 2 ] &&
  ok "ls --index shows a long name's own header, its name cut at 99 bytes, and both copies of a name"
run ls_made_tv ls "$work/made.tar"
expect_status ls_made_tv 0 && expect_listed ls_made_tv "$work/made.tar" &&
  ! grep -q LongLink "$work/ls_made_tv.out" && expect_line ls_made_tv out " 21 [0-9: -]+ $long\$" &&
  [ "$(grep -c ' twice$' "$work/ls_made_tv.out")" = 2 ] &&
  ok "ls shows the long name whole, not its own header, and both copies of a name, as tar -tv does"
# Owners that change from one member to the next in one field only, owners given by number, and
# a device: each line has its own owner, and the columns are as wide as the widest.
python3 - "$work/owners.tar" <<'PY'
import io, sys, tarfile
def member(name, uid, gid, user, group, data=b"", kind=tarfile.REGTYPE):
    i = tarfile.TarInfo(name)
    i.uid, i.gid, i.uname, i.gname, i.type, i.size = uid, gid, user, group, kind, len(data)
    if kind == tarfile.CHRTYPE:
        i.devmajor, i.devminor = 4, 64
    t.addfile(i, io.BytesIO(data))
with tarfile.open(sys.argv[1], "w", format=tarfile.GNU_FORMAT) as t:
    member("a", 1000, 1000, "ann", "staff", b"x" * 12345)
    member("b", 1000, 1000, "ann", "wheel")
    member("c", 1000, 1000, "bob", "wheel")
    member("d", 1000, 1001, "bob", "wheel")
    member("e", 1001, 1001, "bob", "wheel")
    member("f", 1001, 1001, "", "")
    member("f2", 1001, 1002, "", "")
    member("f3", 1002, 1002, "", "")
    member("g", 7, 8, "", "", kind=tarfile.CHRTYPE)
    member("h", 1001, 1001, "a-much-longer-user", "g")
PY
run ls_owners ls "$work/owners.tar"
expect_status ls_owners 0 && expect_listed ls_owners "$work/owners.tar" &&
  ok "ls lists each member's own owner as tar -tv does, where the one before differs in one field only"
run cat_made cat "$work/made.tar"
cat "$work/src/$long" "$work/src/empty" "$work/src/binary" "$work/src/twice" >"$work/made.cat"
expect_status cat_made 0 && expect_same cat_made out "$work/made.cat" &&
  ok "cat prints a made archive's members byte for byte, binary and empty ones too"
run cat_cut cat "$work/made.tar" "$cut"
expect_status cat_cut 0 && expect_same cat_cut out "$work/src/$long" &&
  ok "a long name's member is printed under its name as ls shows it"

run cat_no_archive cat "$work/no-such.tar"
expect_status cat_no_archive 1 && expect_line cat_no_archive err "cannot open $work/no-such.tar" &&
  ok "an archive that is not there is a clear error"
exit $failed
