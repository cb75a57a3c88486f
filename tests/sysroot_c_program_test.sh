#!/usr/bin/env bash
# A C program built against the staged sysroot alone, the way a developer outside this tree
# builds one, links into a static ELF32 image entering at _start and runs on the machine.
set -euo pipefail
sysroot=$1 host_build=$2
source "$(dirname "$0")/machine_kind.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cat > "$work/prog.c" <<'C'
#include <dbg.h>
#include <liballoc.h>
#include <memory.h>
#include <pthread.h>
#include <rpc.h>
#include <serdes.h>
#include <stdio.h>
#include <string.h>
#include <sys/types.h>
#include <tasking.h>
#include <unistd.h>

int main(void) {
  char text[12];
  int_to_ascii(getpid(), text);
  char* line = malloc(32);
  strcpy(line, "pid ");
  strcpy(line + strlen(line), text);
  append(line, '\n');
  serial_print(line);
  free(line);
  return 0;
}
C

clang --target=i386-unknown-none-elf -std=c11 -Wall -Wextra -Werror -ffreestanding -nostdlibinc \
  -isystem "$sysroot/usr/include" -O2 -c "$work/prog.c" -o "$work/prog.o"
ld.lld -m elf_i386 -o "$work/prog.elf" "$sysroot/usr/lib/crt0.o" "$work/prog.o" "$sysroot/usr/lib/libc.a"

header=$(llvm-readelf -h "$work/prog.elf")
grep -q 'Class:.*ELF32' <<<"$header"
grep -q 'Type:.*EXEC' <<<"$header"
grep -q 'Machine:.*80386' <<<"$header"
entry=$(awk '/Entry point address/ {print $4}' <<<"$header")
start=$(llvm-nm "$work/prog.elf" | awk '$3 == "_start" {print "0x" $1}')
[ $((entry)) -eq $((start)) ] || { echo "entry $entry is not _start $start"; exit 1; }

out=$("$host_build/sim/machine" run "${on[@]}" "${bound[@]}" "$work/prog.elf" 2>&1)
[ "$out" = "$(printf "Arcvol initialized
pid 5")" ] || { echo "unexpected output: $out"; exit 1; }
echo "C program built against the sysroot runs: $out"

# The console example, built the same way from the sysroot alone: printf to /dev/console, and a
# line read back with fgets from the machine's standard input.
source_dir=$(cd "$(dirname "$0")/.." && pwd)
clang --target=i386-unknown-none-elf -std=c11 -Wall -Wextra -Werror -ffreestanding -nostdlibinc \
  -isystem "$sysroot/usr/include" -O2 -c "$source_dir/examples/echo.c" -o "$work/echo.o"
ld.lld -m elf_i386 -o "$work/echo.elf" "$sysroot/usr/lib/crt0.o" "$work/echo.o" "$sysroot/usr/lib/libc.a"
console=$(printf 'a line typed\nand one more\n' | "$host_build/sim/machine" run "${on[@]}" "${bound[@]}" "$work/echo.elf" 2>/dev/null)
[ "$console" = "process 5 listening; type a line: you said: a line typed" ] ||
  { echo "unexpected console output: $console"; exit 1; }
silent=$("$host_build/sim/machine" run "${on[@]}" "${bound[@]}" "$work/echo.elf" 2>/dev/null </dev/null)
[ "$silent" = "process 5 listening; type a line: no input" ] || { echo "unexpected console output: $silent"; exit 1; }
echo "the console example echoes its line: $console"
