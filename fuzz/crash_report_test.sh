#!/usr/bin/env bash
# A fuzz target's crash as the developer gets it: the guest's fault with its backtrace, the input
# libFuzzer kept, and a line that runs the crash's requests again under gdb. The crash is a
# driver's that faults in every open (tests/guest/faulty_driver.c), found with each target's
# first input; the printed line then sends the same requests to the real arcvol, which gdb
# sees take each of them.
#   fuzz/crash_report_test.sh TARGETS_DIR SYSROOT GUEST_DIR MACHINE
set -uo pipefail
targets=$1 sysroot=$2 guests=$3 machine=$4
source=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
fail() { echo "FAIL $1"; failed=1; }

# The line of faulty_driver.c that carries "mark: NAME".
mark() { grep -n "/\* mark: $1 \*/" "$source/tests/guest/faulty_driver.c" | cut -d: -f1; }

# An archive of one member, and the archive target's input: a script of one open of it.
mkdir "$work/tree" && printf 'alpha' >"$work/tree/a"
tar --format=gnu -C "$work/tree" -cf "$work/one.tar" a
python3 - "$work/one.tar" "$work/archive-input" "$work/request-input" <<'PY'
import struct, sys
archive = open(sys.argv[1], "rb").read()
open(sys.argv[2], "wb").write(struct.pack("<H", 9) + bytes([0]) + struct.pack("<II", 0, 0) + archive)
# The request target: one open of the 5 bytes "a\0\0\0\0" against the mount's handle.
open(sys.argv[3], "wb").write(bytes([0, 0]) + struct.pack("<i", 5) + b"a\0\0\0\0" + struct.pack("<I", 0))
PY

# The members of the archive each target serves.
declare -A served=([arcvol_archive_fuzz]="a " [arcvol_request_fuzz]="a d/ d/b z ")
for target in arcvol_archive_fuzz arcvol_request_fuzz; do
  input=$work/${target#arcvol_}
  input=${input%_fuzz}-input
  out=$work/$target
  mkdir "$out" "$out.corpus"
  cp "$input" "$out.corpus/"
  # Fuzzing from a corpus, as ./arcvol.sh fuzz does: the crash's input written out anew.
  ARCVOL_FUZZ_ARCVOL=$guests/faulty_driver.elf "$targets/$target" -runs=1 -artifact_prefix="$out/" "$out.corpus" \
    >"$out.log" 2>&1 && { fail "$target: no crash"; continue; }
  report=$(bash "$source/fuzz/crash_report.sh" "$out.log")
  grep -qE '^fuzz: .*process [0-9]+ thread [0-9]+: write to unmapped address 0x0 (in the block )?at find_member' <<<"$report" ||
    fail "$target: no guest fault in: $report"
  # The emulated machine names the faulting block, whose first line may come before the fault's.
  frame0=$(sed -nE 's/^    #0 0x[0-9a-f]{8} in find_member .*faulty_driver\.c:([0-9]+):[0-9]+$/\1/p' <<<"$report")
  [ -n "$frame0" ] && [ "$frame0" -le "$(mark fault)" ] && [ "$frame0" -ge "$(mark find_member)" ] ||
    fail "$target: frame #0 is not find_member's faulting line: $report"
  grep -qE '^    #[0-9]+ 0x[0-9a-f]{12}' <<<"$report" && fail "$target: the harness's host stack in: $report"
  grep -qE "^    #1 0x[0-9a-f]{8} in on_open .*faulty_driver\.c:$(mark open):" <<<"$report" ||
    fail "$target: frame #1 is not the call: $report"
  grep -q 'libFuzzer: deadly signal' "$out.log" || fail "$target: libFuzzer saw no crash"
  grep -qE "^input: $out/crash-[0-9a-f]+$" <<<"$report" || fail "$target: no input under $out in: $report"
  line=$(sed -n 's/^fuzz: run again under gdb: //p' "$out.log")
  read -r -a words <<<"$line"
  [ "${words[0]} ${words[1]}" = "./arcvol.sh run" ] || { fail "$target: no run line: $line"; continue; }
  members=$(tar -tf "${words[3]}" 2>/dev/null | sort | tr '\n' ' ')
  [ "${words[2]} ${words[4]}" = "--disk --disk" ] && [ "$members" = "${served[$target]}" ] ||
    fail "$target: the first disk, of $members, is not the archive the target served: $line"

  # The line's own arguments, the real arcvol, and gdb on it: the replay's open reaches it.
  "$machine" "${words[@]:1}" >"$out.stdout" 2>"$out.stderr" </dev/null &
  pid=$!
  port=""
  for _ in $(seq 100); do
    port=$(grep -oE '127\.0\.0\.1:[0-9]+' "$out.stderr" | cut -d: -f2)
    [ -n "$port" ] && break
    sleep 0.05
  done
  timeout 60 gdb -nx -q -batch -ex "file $sysroot/bin/arcvol" -ex "set tcp auto-retry off" \
    -ex "target remote 127.0.0.1:$port" -ex "break open" -ex continue -ex 'x/s (char*)buf + 4' -ex kill \
    >"$out.gdb" 2>&1
  wait "$pid"
  grep -qE 'hit Breakpoint 1, open \(buf=' "$out.gdb" && grep -qE ':[[:space:]]+"a"$' "$out.gdb" ||
    { fail "$target: the replay's open did not reach arcvol; gdb said:"; sed 's/^/  | /' "$out.gdb" "$out.stderr"; }
  [ "$failed" = 0 ] && echo "ok   $target"
done
exit $failed
