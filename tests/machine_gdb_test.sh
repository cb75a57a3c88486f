#!/usr/bin/env bash
# gdb in batch mode against the machine's remote stub (run --gdb, cat --gdb): breakpoints,
# finish, watchpoints, faults, reverse execution across a fault and a kernel call, the threads of
# arcvol, and an interrupt. Each case lists gdb's commands and the lines its output must show, in
# that order; some also say what the machine must have printed, once however often it went back.
set -uo pipefail
sysroot=$1 host_build=$2
machine=$host_build/sim/machine
guests=$(dirname "$sysroot")/tests/guest
sample=$(cd "$(dirname "$0")/.." && pwd)/examples/sample.tar
if ! command -v gdb >/dev/null; then
  echo "skip: no gdb here (./arcvol.sh build installs Debian's gdb when run as root)"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0

# in_order FILE PATTERN...: each extended regex matches a line after the line the one before it did.
in_order() {
  local file=$1 from=1 n
  shift
  for p in "$@"; do
    n=$(tail -n +"$from" "$file" | grep -nE -m1 -- "$p" | cut -d: -f1)
    [ -n "$n" ] || { echo "  missing, in order: $p"; return 1; }
    from=$((from + n))
  done
}

# debug NAME ELF "MACHINE ARGS" "GDB COMMANDS, one a line" [PATTERN...]: the machine waits for
# gdb on a port it picks, gdb loads ELF's symbols, connects and runs the commands. The machine's
# standard input is $machine_input, or empty.
debug() {
  local name=$1 elf=$2 margs=$3 commands=$4
  shift 4
  local out=$work/$name
  printf '%s\n' "file $elf" >"$out.gdb"
  # shellcheck disable=SC2086
  timeout 60 "$machine" $margs >"$out.stdout" 2>"$out.stderr" <"${machine_input:-/dev/null}" &
  local pid=$! port=""
  for _ in $(seq 100); do
    port=$(grep -oE '127\.0\.0\.1:[0-9]+' "$out.stderr" | cut -d: -f2)
    [ -n "$port" ] && break
    sleep 0.05
  done
  # A machine that never offers a port, or stops while booting after it did, fails the case at
  # once: gdb does not retry a refused connection.
  if [ -z "$port" ]; then
    wait "$pid"
    echo "FAIL $name: the machine offered no port; its stderr:"
    sed 's/^/  | /' "$out.stderr"
    failed=1
    return 1
  fi
  { echo "set tcp auto-retry off"; echo "target remote 127.0.0.1:$port"; echo "$commands"; } >>"$out.gdb"
  timeout 60 gdb -nx -q -batch -x "$out.gdb" >"$out.gdbout" 2>&1
  wait "$pid"
  echo $? >"$out.status"
  if in_order "$out.gdbout" "$@"; then
    echo "ok   $name"
  else
    echo "FAIL $name: gdb said:"
    sed 's/^/  | /' "$out.gdbout"
    echo "  machine's stderr:"
    sed 's/^/  | /' "$out.stderr"
    failed=1
    return 1
  fi
}

# printed NAME TEXT: the machine's standard output was TEXT, exactly.
printed() {
  if [ "$(cat "$work/$1.stdout")" = "$2" ]; then
    echo "ok   $1: printed once"
  else
    echo "FAIL $1: printed:"
    sed 's/^/  | /' "$work/$1.stdout"
    failed=1
  fi
}

debuggee=$guests/debuggee.elf
arcvol=$sysroot/bin/arcvol

debug "breakpoint on open in arcvol during cat, the path, then finish" "$arcvol" \
  "cat --gdb --gdb-process arcvol $sample hello.txt" \
  "break open
continue
x/s (char*)buf + 4
break fopen
continue
print filename
finish
delete
continue" \
  '^Thread [0-9]+ "handler open for p2" hit Breakpoint 1, open \(buf=0x[0-9a-f]+\)' \
  ':[[:space:]]+"hello.txt"$' \
  'hit Breakpoint 2, fopen \(filename=0x[0-9a-f]+ "/dev/disk0"\)' \
  '^0x[0-9a-f]+ in open_member \(entry=(0x[0-9a-f]+|<optimized out>)\) at .*handlers\.cc' \
  '^Value returned is \$[0-9]+ = \(FILE \*\) 0x[0-9a-f]+' \
  'exited normally'
printed "breakpoint on open in arcvol during cat, the path, then finish" "$(tar -xOf "$sample" hello.txt)"

debug "a watchpoint on a heap word stops at the store, in store_answer" "$debuggee" "run --gdb $debuggee" \
  "break prepare
continue
finish
watch -l *word
continue
bt 1" \
  '^Breakpoint 1, prepare \(\)' \
  '^Hardware watchpoint 2: -location \*word$' \
  '^Old value = 0$' '^New value = 42$' \
  ' in store_answer \(at=0x1[0-9a-f]{7}\) at .*debuggee\.c' \
  '^#0 .* in store_answer '

# Each kind of watchpoint on the heap word, set once prepare() has zeroed it: a write stops only
# at store_answer's store, a read only where main and crash() read it, an access at both.
for kind in watch rwatch awatch; do
  case $kind in
    watch) stops=('^Hardware watchpoint 2: -location \*word$' '^Old value = 0$' '^New value = 42$'
                  '^#0 .*store_answer \(' 'received signal SIGSEGV' '^#0 .*crash \(\)') ;;
    rwatch) stops=('^Hardware read watchpoint 2: -location \*word$' '^Value = 42$' '^#0 +0x[0-9a-f]+ in main \(\) at .*debuggee\.c:21$'
                   '^Value = 42$' '^#0 .*crash \(\)') ;;
    awatch) stops=('^Hardware access \(read/write\) watchpoint 2: -location \*word$' '^Old value = 0$'
                   '^New value = 42$' '^#0 .*store_answer \(' '^Value = 42$' '^#0 +0x[0-9a-f]+ in main \(\) at .*debuggee\.c:21$') ;;
  esac
  debug "$kind -l *word stops only where it should" "$debuggee" \
    "run --gdb $debuggee" \
    "break prepare
continue
finish
$kind -l *word
continue
bt 1
continue
bt 1" \
    "${stops[@]}"
done

debug "reverse-continue from a fault back to the breakpoint before it" "$debuggee" "run --gdb $debuggee" \
  "break store_answer
continue
continue
reverse-continue
print *word
continue" \
  '^Breakpoint 1, store_answer ' \
  '^Program received signal SIGSEGV' ' in crash \(\) at ' \
  '^Breakpoint 1, store_answer ' '^\$1 = 0$' \
  '^Program received signal SIGSEGV'
printed "reverse-continue from a fault back to the breakpoint before it" "answer 42"

debug "a watchpoint hits going backwards, before the store" "$debuggee" "run --gdb $debuggee" \
  "continue
watch -l *word
reverse-continue
x/i \$pc" \
  '^Program received signal SIGSEGV' \
  '^Old value = 42$' '^New value = 0$' '^store_answer \(at=0x1[0-9a-f]{7}\)' \
  '^=> 0x[0-9a-f]+ <store_answer\+[0-9]+>:[[:space:]]+movl[[:space:]]+\$0x2a,\(%eax\)'

# The trap in rpc_call, the instruction before it and the one after, from the image itself.
disassembly=$(llvm-objdump -d --no-show-raw-insn "$debuggee" | awk '/<rpc_call>:/,/retl/')
trap_at=$(grep -E 'int[[:space:]]+\$80' <<<"$disassembly" | awk '{print $1}' | tr -d :)
before_trap=$(grep -B1 -E 'int[[:space:]]+\$80' <<<"$disassembly" | head -1 | awk '{print $1}' | tr -d :)
after_trap=$(grep -A1 -E 'int[[:space:]]+\$80' <<<"$disassembly" | tail -1 | awk '{print $1}' | tr -d :)
debug "reverse-stepi across rpc_call lands on the trap, with the registers of that moment" "$debuggee" \
  "run --gdb $debuggee" \
  "break *0x$after_trap
continue
print/x \$eip
print/x \$edi
reverse-stepi
print/x \$eip
print \$eax
print \$ebx
x/s \$ecx
print/x \$edi
reverse-stepi
print/x \$eip
stepi
stepi
print/x \$eip" \
  "^\\\$1 = 0x$after_trap\$" '^\$2 = 0xc[0-9a-f]{7}$' \
  "^\\\$3 = 0x$trap_at\$" '^\$4 = 15$' '^\$5 = 2$' ':[[:space:]]+"open"$' '^\$6 = 0x4[0-9a-f]{5}$' \
  "^\\\$7 = 0x$before_trap\$" \
  "^\\\$8 = 0x$after_trap\$"

debug "reverse-next over a call of the VFS server, reverse-step into the function before" "$debuggee" \
  "run --gdb $debuggee" \
  "break debuggee.c:21
continue
reverse-next
reverse-next
reverse-step
reverse-step" \
  '^Breakpoint 1, main \(\) at .*debuggee\.c:21$' \
  '^20[[:space:]]+stdout = fopen' '^19[[:space:]]+store_answer\(word\);' \
  '^prepare \(\) at .*debuggee\.c:11$' '^10[[:space:]]+\*word = 0;'

# Marks millions of instructions apart and two of them close: each reverse-continue stops at the
# latest mark before it, however many checkpoints back that lies, then history's beginning.
marks=$guests/marks.elf
debug "reverse-continue across many checkpoints stops at each mark, latest first" "$marks" "run --gdb $marks" \
  "break marks.c:27
continue
break mark
reverse-continue
reverse-continue
reverse-continue
reverse-continue
reverse-continue
continue" \
  '^Breakpoint 1, main \(\) at .*marks\.c:27$' \
  '^Breakpoint 2, mark \(n=4\)' '^Breakpoint 2, mark \(n=3\)' '^Breakpoint 2, mark \(n=2\)' '^Breakpoint 2, mark \(n=1\)' \
  '^No more reverse-execution history\.$' '^Breakpoint 2, mark \(n=1\)'

floats=$guests/floats.elf
debug "the x87 unit: finish of a double function, info float, the control word" "$floats" "run --gdb $floats" \
  "break quarter_more
continue
finish
info float
print \$fctrl
print \$st0
info all-registers st1" \
  '^Value returned is \$1 = 3.25$' \
  '^=>R7: Valid +0x4000d000000000000000 \+3.25' '^  R6: Empty ' \
  '^Status Word: +0x3800' 'TOP: 7' '^Control Word: +0x037f' 'PC: Extended Precision \(64-bits\)' \
  '^Tag Word: +0x3fff' \
  '^\$2 = 895$' '^\$3 = 3.25$' '^st1 +0 +\(raw 0x00000000000000000000\)'

# arcvol by its pid this time.
debug "two handler threads of arcvol listed at once" "$arcvol" \
  "run --disk $sample --gdb --gdb-process 4 $guests/two_readers.elf" \
  "break read
continue
info threads
thread 3
delete
continue" \
  'hit Breakpoint 1, read \(buf=' \
  '^\*? +[0-9]+ +Thread [0-9]+ "handler read for p5" \(ready\) +read ' \
  '^\*? +[0-9]+ +Thread [0-9]+ "handler read for p5" \(ready\) +read ' \
  '^\[Switching to thread 3 \(Thread [0-9]+\)\]' \
  'exited normally'

# A handler thread of arcvol stopped at its first instruction, the other handler ready beside
# it: reverse-stepi returns over its own instructions only, and at its first one its history
# ends there, wherever the other handler or the ended mount handler last was.
debug "reverse-stepi with two handler threads running returns over the thread's own instructions" "$arcvol" \
  "run --disk $sample --gdb --gdb-process 4 $guests/two_readers.elf" \
  "break *read
continue
delete
set \$t = \$_thread
set \$start = \$pc
stepi
stepi
set \$second = \$pc
stepi
reverse-stepi
print \$pc == \$second && \$_thread == \$t
reverse-stepi
reverse-stepi
print \$pc == \$start && \$_thread == \$t
reverse-stepi
print \$pc == \$start && \$_thread == \$t
info threads" \
  'hit Breakpoint 1, read \(buf=' '^\$1 = true$' '^\$2 = true$' '^No more reverse-execution history\.$' '^\$3 = true$' \
  '^\*? +[0-9]+ +Thread [0-9]+ "handler read for p5" \(ready\) ' \
  '^\*? +[0-9]+ +Thread [0-9]+ "handler read for p5" \(ready\) '

debug "an interrupt stops a program that never ends" "$guests/forever.elf" "run --gdb $guests/forever.elf" \
  "python import threading; threading.Timer(0.3, lambda: gdb.post_event(lambda: gdb.execute('interrupt'))).start()
continue
bt 1
kill" \
  'received signal SIGINT' '^#0 +main \(\) at .*forever\.c'

# Console input that does not come until gdb has looked: the program waits in rpc_call.
mkfifo "$work/console"
sleep 60 >"$work/console" &
holder=$!
echo_elf=$sysroot/bin/echo.elf
machine_input=$work/console debug "an interrupt stops a program waiting in a kernel call for console input" "$echo_elf" \
  "run --gdb $echo_elf" \
  "python import threading; threading.Timer(0.5, lambda: gdb.post_event(lambda: gdb.execute('interrupt'))).start()
continue
bt
info threads
kill" \
  'received signal SIGINT' '^#0 +0x[0-9a-f]+ in kcall \(n=KCALL_RPC_CALL' '^#1 +rpc_call \(pid=3, name=0x[0-9a-f]+ "read"' \
  '^#[0-9]+ +0x[0-9a-f]+ in main \(\) at .*echo\.c:11$' \
  '^\* 1 +Thread 1 "main" \(waiting for a reply\)'
kill "$holder"

debug "the program's exit reaches gdb" "$sysroot/bin/hello.elf" "run --gdb $sysroot/bin/hello.elf" \
  "continue" 'exited normally'
name="the program's exit reaches gdb"
[ "$(cat "$work/$name.status")" = 0 ] || { echo "FAIL $name: status $(cat "$work/$name.status")"; failed=1; }

exit $failed
