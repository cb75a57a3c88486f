#!/usr/bin/env bash
# Reverse stepping on the machine against gdb's own "record full" on the host: the same C source
# built as a host program, the same gdb commands from the same line, and after every stop the
# function, the line and whether gdb shows the stop as inside a statement must be the same on
# both. gdb decides where a step ends from the line table, so the host program is an i386 Linux
# one from the same compiler and flags as the guest's (an x86-64 build's table cuts lines into
# other pieces, and gdb rightly stops elsewhere on it); it needs nothing but a start that calls
# main and exits.
set -uo pipefail
sysroot=$1 host_build=$2
machine=$host_build/sim/machine
guests=$(dirname "$sysroot")/tests/guest
sources=$(cd "$(dirname "$0")" && pwd)/guest
if ! command -v gdb >/dev/null; then
  echo "skip: no gdb here (./arcvol.sh build installs Debian's gdb when run as root)"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0

host_cc=(clang --target=i386-unknown-linux-gnu -g -O0 -ffreestanding -fno-builtin -nostdlibinc -fno-pic
         -fno-stack-protector -fno-asynchronous-unwind-tables -march=i686 -mno-mmx -mno-sse)
printf '%s\n' .globl\ _start _start: "call main" "movl %eax, %ebx" "movl \$1, %eax" "int \$0x80" >"$work/start.S"
if ! "${host_cc[@]}" -c "$work/start.S" -o "$work/start.o" ||
   ! "${host_cc[@]}" -c "$sources/reverse_calls.c" -o "$work/probe.o" ||
   ! ld.lld -static -e _start "$work/start.o" "$work/probe.o" -o "$work/probe" || ! "$work/probe"; then
  echo "skip: no i386 Linux program builds and runs here, for gdb to record natively"
  exit 77
fi

# Every stop, in words both builds share.
cat >"$work/hook.gdb" <<'GDB'
set pagination off
set confirm off
define hook-stop
python
f = gdb.selected_frame()
where = gdb.execute("frame", to_string=True).split()
print("stop %s:%d %s" % (f.name(), f.find_sal().line, "mid" if where[1].startswith("0x") else "start"))
end
end
GDB

# case PROGRAM LINE "COMMANDS, one a line": from the first stop at LINE.
cases=(
  "reverse_calls|24|reverse-next
reverse-next
reverse-next
reverse-step
reverse-step
reverse-next
reverse-next"
  "reverse_calls|23|reverse-step
reverse-step
reverse-finish
reverse-next
reverse-step
reverse-finish
reverse-step"
  "reverse_calls|25|reverse-step
reverse-finish
reverse-next
reverse-step
reverse-next
reverse-finish
reverse-continue"
  "reverse_calls|22|reverse-next
reverse-step
reverse-next
next
next
reverse-step"
  "reverse_loops|17|reverse-next
reverse-next
reverse-next
reverse-step
reverse-next
reverse-next
reverse-next
reverse-step
reverse-step
reverse-next
reverse-next"
  "reverse_loops|16|reverse-next
reverse-step
reverse-finish
reverse-next
reverse-step
reverse-next
reverse-next
reverse-step
reverse-next"
  "reverse_inline|17|reverse-next
reverse-step
reverse-next
reverse-step
reverse-step
reverse-next
reverse-continue"
  "reverse_calls|24|break twice
reverse-next
reverse-continue
reverse-next
delete 3
reverse-step
reverse-finish
reverse-next"
  "reverse_calls|25|watch total
reverse-continue
reverse-next
reverse-step
reverse-continue
delete
reverse-next
reverse-step"
  "reverse_loops|16|break add
reverse-continue
reverse-next
reverse-continue
reverse-step
tbreak 13
reverse-continue
reverse-next"
  "reverse_loops|11|continue
watch total
continue
continue
continue
reverse-continue
reverse-continue
reverse-next"
  "reverse_inline|16|reverse-step
reverse-step
reverse-next
reverse-finish
reverse-next
reverse-next"
)

# stops OUT: the stops gdb reported, in order, from the first in main.
stops() { grep -E '^stop ' "$1" | sed -n '/^stop main:/,$p'; }

# on_machine NAME ELF LINE COMMANDS: the machine waits for gdb, which runs to main, then to LINE.
on_machine() {
  local out=$work/$1.machine elf=$2 line=$3 commands=$4
  "$machine" run --gdb "$elf" >"$out.stdout" 2>"$out.stderr" </dev/null &
  local pid=$! port=""
  for _ in $(seq 100); do
    port=$(grep -oE '127\.0\.0\.1:[0-9]+' "$out.stderr" | cut -d: -f2)
    [ -n "$port" ] && break
    sleep 0.05
  done
  [ -n "$port" ] || { kill "$pid"; echo "the machine offered no port"; return 1; }
  printf '%s\n' "file $elf" "set tcp auto-retry off" "target remote 127.0.0.1:$port" "break main" \
    continue "break $line" continue "$commands" kill >"$out.gdb"
  timeout 60 gdb -nx -q -batch -x "$work/hook.gdb" -x "$out.gdb" >"$out" 2>&1
  wait "$pid"
}

# on_host NAME EXE LINE COMMANDS: gdb records the host program from main on. Its record does not
# see the host's debug registers fire while it replays, so its watchpoints are gdb's own,
# stepped.
on_host() {
  local out=$work/$1.host exe=$2 line=$3 commands=$4
  printf '%s\n' "file $exe" "set can-use-hw-watchpoints 0" "break main" run "record full" "break $line" continue \
    "$commands" kill >"$out.gdb"
  timeout 60 gdb -nx -q -batch -x "$work/hook.gdb" -x "$out.gdb" >"$out" 2>&1
}

n=0
for c in "${cases[@]}"; do
  IFS='|' read -r program line _ <<<"$c"
  commands=${c#*|*|}
  n=$((n + 1))
  name="$program from line $line: $(tr '\n' ',' <<<"$commands")"
  exe=$work/$program
  [ -x "$exe" ] || { "${host_cc[@]}" -c "$sources/$program.c" -o "$exe.o" &&
                     ld.lld -static -e _start "$work/start.o" "$exe.o" -o "$exe"; } ||
    { echo "FAIL $name: no host build"; failed=1; continue; }
  on_host "$n" "$exe" "$line" "$commands"
  on_machine "$n" "$guests/$program.elf" "$line" "$commands"
  # One stop at main, one at LINE, and one for each command that runs the program.
  want=$((2 + $(grep -cE '^(reverse-|next|step|continue|finish)' <<<"$commands")))
  if [ "$(stops "$work/$n.host" | wc -l)" != "$want" ]; then
    echo "FAIL $name: gdb's own record did not stop $want times:"
    sed 's/^/  | /' "$work/$n.host"
    failed=1
  elif diff <(stops "$work/$n.host") <(stops "$work/$n.machine") >"$work/diff"; then
    echo "ok   $name"
  else
    echo "FAIL $name: the host's record < > the machine:"
    sed 's/^/  | /' "$work/diff"
    echo "  gdb on the machine said:"
    sed 's/^/  | /' "$work/$n.machine"
    failed=1
  fi
done
exit $failed
