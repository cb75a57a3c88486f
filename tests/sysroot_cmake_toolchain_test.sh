#!/usr/bin/env bash
# The toolchain file the sysroot carries builds programs of the system with CMake alone: the
# C and C++ example project, and a program in a directory of its own outside the tree. Each is
# a static ELF32 i386 image with crt0's _start first and as its entry, and runs on the machine.
set -euo pipefail
sysroot=$(cd "$1" && pwd) host_build=$(cd "$2" && pwd)
machine=$host_build/sim/machine
toolchain=$sysroot/share/cmake/arcvol-i386.cmake
source_dir=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
[ -f "$toolchain" ] || { echo "no toolchain file at $toolchain"; exit 1; }

# build SOURCE BUILD: configure with the toolchain file alone and build
build() {
  cmake -G Ninja -S "$1" -B "$2" -DCMAKE_TOOLCHAIN_FILE="$toolchain" >"$2.log" 2>&1 &&
    cmake --build "$2" >>"$2.log" 2>&1 || { cat "$2.log"; exit 1; }
}

# image ELF: a static ELF32 i386 executable whose entry is _start, the first code of the image
image() {
  local header entry first
  header=$(llvm-readelf -h "$1")
  grep -q 'Class:.*ELF32' <<<"$header" && grep -q 'Type:.*EXEC' <<<"$header" &&
    grep -q 'Machine:.*80386' <<<"$header" || { echo "$1 is not a static ELF32 i386 image"; exit 1; }
  entry=$(awk '/Entry point address/ {print $4}' <<<"$header")
  first=$(llvm-nm -n "$1" | awk '$2 ~ /^[Tt]$/ {print $3, "0x" $1; exit}')
  [ "$first" = "_start $(printf '0x%08x' $((entry)))" ] || { echo "$1: entry $entry, first code: $first"; exit 1; }
}

build "$source_dir/examples/toolchain" "$work/example"
image "$work/example/tally.elf"
out=$(printf 'one two\nthree  four five\n' | "$machine" run --budget 20000000 "$work/example/tally.elf" 2>/dev/null)
[ "$out" = "2 lines, 5 words, the longest 17 bytes" ] || { echo "unexpected output of the example: $out"; exit 1; }
echo "the C and C++ example built with the toolchain file says: $out"

# A project of its own: its CMakeLists.txt names nothing of the system but the language. The
# FILE fields only the system's stdio.h has show whose headers it was compiled against.
mkdir "$work/own"
cat >"$work/own/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.20)
project(own C)
add_executable(own own.c)
CMAKE
cat >"$work/own/own.c" <<'C'
#include <dbg.h>
#include <stdio.h>
#include <unistd.h>

int main(void) {
  stdout = fopen("/dev/console", "w");
  if (!stdout) return 3;
  printf("pid %d, console served by p%d\n", getpid(), stdout->fs_pid);
  serial_print("own program done\n");
  return 0;
}
C
build "$work/own" "$work/own-build"
image "$work/own-build/own"
out=$("$machine" run --budget 20000000 "$work/own-build/own" 2>"$work/own.err")
[ "$out" = "pid 5, console served by p3" ] || { echo "unexpected output: $out"; cat "$work/own.err"; exit 1; }
[ "$(cat "$work/own.err")" = "$(printf 'Arcvol initialized\nown program done')" ] || { cat "$work/own.err"; exit 1; }
echo "a project outside the tree built with the toolchain file alone runs: $out"
