#!/usr/bin/env bash
# The machine's command line: output, exit status and messages for a clean run, a fault, a run
# out of budget, and a traced run.
set -uo pipefail
sysroot=$1 host_build=$2
source "$(dirname "$0")/machine_kind.sh"
machine=$host_build/sim/machine
guests=$(dirname "$sysroot")/tests/guest
failed=0
# Every run is bounded ("${bound[@]}", a budget or a wall-clock limit), so a program that never
# ends fails its case instead of hanging; a case that gives its own bound overrides it, since the
# last one given counts.

expect() {   # expect NAME STATUS(0|nonzero) PATTERN -- ARGS...
  local name=$1 want=$2 pattern=$3
  shift 4
  local out status
  out=$("$machine" run "${on[@]}" "${bound[@]}" "$@" 2>&1)
  status=$?
  if { [ "$want" = 0 ] && [ $status -ne 0 ]; } || { [ "$want" = nonzero ] && [ $status -eq 0 ]; } ||
     ! grep -qE "$pattern" <<<"$out"; then
    echo "FAIL $name: status $status, output:"; echo "$out"; failed=1
  else
    echo "ok   $name"
  fi
}

expect "clean run prints the serial line" 0 '^hello from i386$' -- "$sysroot/bin/hello.elf"
expect "a fault is reported and fails the run" nonzero 'fault: process 5 thread 1: write to unmapped address 0x0 .*main' \
  -- "$guests/faults.elf"
if [ "$machine_kind" = native ]; then
  expect "the wall-clock limit stops a program that never ends" nonzero \
    'fault: process 5 thread 1: still running when the wall-clock limit of 0.3 s ran out at main' \
    -- --time-limit 0.3 "$guests/forever.elf"
  expect "a seed needs the emulated machine" nonzero '^arcvol\.sh run: --seed .* needs the emulated machine' \
    -- --seed 3 "$sysroot/bin/hello.elf"
  expect "a profile needs the emulated machine" nonzero '^arcvol\.sh run: --profile .* needs the emulated machine' \
    -- --profile "$sysroot/bin/hello.elf"
  expect "a guest that enters the gate past its code is stopped within the limit" nonzero \
    'fault: process 5 thread 1: breakpoint in the gate at offset 0x801: the gate is entered only at its start' \
    -- --time-limit 5 "$guests/hostile.elf"
  # Another user's run takes namespaces of its own too (its user map is its own user's).
  if [ "$(id -u)" -ne 0 ] || ! command -v setpriv >/dev/null; then
    echo "skip another user's run: not root, or no setpriv"
  elif ! setpriv --reuid=4321 --regid=4321 --clear-groups test -x "$machine" 2>/dev/null; then
    echo "skip another user's run: user 4321 cannot reach $machine"
  else
    out=$(setpriv --reuid=4321 --regid=4321 --clear-groups "$machine" run "${on[@]}" "${bound[@]}" \
      "$sysroot/bin/hello.elf" 2>&1)
    if grep -q '^hello from i386$' <<<"$out" && ! grep -q 'without namespaces' <<<"$out"; then
      echo "ok   another user's run has namespaces of its own"
    else
      echo "FAIL another user's run:"; echo "$out"; failed=1
    fi
  fi
else
  expect "a spent budget fails the run" nonzero '^arcvol\.sh run: instruction budget of 100000 spent' -- --budget 100000 "$guests/forever.elf"
fi
expect "trace names process, thread, call and arguments" 0 '^\[p5 t1\] serial_print\("hello from i386\\n"\)$' \
  -- --trace "$sysroot/bin/hello.elf"
expect "trace shows only the registers a call reads" 0 '^\[p5 t1\] exit\(0x0\)$' -- --trace "$sysroot/bin/hello.elf"
expect "a missing image is a clear error" nonzero 'cannot open' -- "$guests/no-such-program.elf"
expect "a disk that cannot be opened is a clear error" nonzero 'cannot open /no/such/disk for /dev/disk0' \
  -- --disk /no/such/disk "$sysroot/bin/hello.elf"
expect "boot mounts the devices through the VFS server" 0 '^\[p2 native\] reply "mount" 4 bytes: error=0$' \
  -- --trace "$sysroot/bin/hello.elf"
expect "usage" nonzero '^usage: arcvol\.sh run' -- --no-such-option
# Console text that does not end its line is followed by trace lines that start lines of their
# own: printf sends every byte of its format as a write of its own.
out=$(echo hi | "$machine" run "${on[@]}" "${bound[@]}" --trace "$sysroot/bin/echo.elf" 2>&1)
if grep -qE '.\[p[0-9]+ (t[0-9]+|native)\]' <<<"$out" || ! grep -q '^\[p3 native\] reply "write"' <<<"$out"; then
  echo "FAIL trace lines start lines of their own:"; grep -E '.\[p[0-9]+ (t[0-9]+|native)\]' <<<"$out" | head -3; failed=1
else
  echo "ok   trace lines start lines of their own"
fi
exit $failed
