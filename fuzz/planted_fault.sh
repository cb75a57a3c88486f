#!/usr/bin/env bash
# On demand, not in CI: a fault planted in a scratch copy of arcvol, behind one four-byte
# compare of a header field (the first four bytes of the name, loaded as one 32-bit word, must
# be "a/pz"), which only the guest's own compare leads to: the host copies names but compares
# none of their bytes. The archive target hunts for it twice with the same seed input and time
# limit, guided by arcvol's edges and compares and by the host's code alone, and the time each
# took to crash is printed ("not found" when the limit ran out first), after the compare as the
# image holds it.
#
#   fuzz/planted_fault.sh [--seconds N]    the limit of each hunt (300)
#
# The seed's name is "a.txt": three of the four bytes are wrong, so a fuzzer that sees no
# compare needs all three at once (one input in 2^24 of those that change just them).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=300
[ "${1:-}" = --seconds ] && seconds=${2:?--seconds needs a number}
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The driver's sources with the plant after the header is read, built with the flags the i386
# build compiles them with.
cp arcvol/*.cc arcvol/*.h "$work/"
python3 - "$work/index.cc" <<'EOF'
import sys
path = sys.argv[1]
src = open(path).read()
anchor = "    if (header.filename[0] == 0) break;\n"
plant = anchor + """    uint32_t planted_word;
    __builtin_memcpy(&planted_word, header.filename, sizeof planted_word);
    if (planted_word == 0x7a702f61) *(volatile int*)0 = 0;
"""
assert anchor in src
open(path, "w").write(src.replace(anchor, plant))
EOF
python3 - build/i386/compile_commands.json "$PWD" "$work" <<'EOF'
import json, os, shlex, subprocess, sys
db, root, work = sys.argv[1:4]
for entry in json.load(open(db)):
    source = os.path.relpath(entry["file"], root)
    if not source.startswith("arcvol/"):
        continue
    name = os.path.basename(source)
    args = shlex.split(entry["command"])
    out = args.index("-o")
    args[out + 1] = os.path.join(work, name + ".o")
    args[args.index("-c") + 1] = os.path.join(work, name)
    subprocess.run(args, cwd=entry["directory"], check=True)
EOF
sysroot=build/i386/sysroot
ld.lld -m elf_i386 -static -o "$work/arcvol" "$sysroot/usr/lib/crt0.o" "$work"/*.o "$sysroot/usr/lib/libc.a"
# The plant as the guest runs it: one compare of the four bytes with the constant.
plant=$(llvm-objdump -d --no-show-raw-insn "$work/arcvol" | grep -i 'imm = 0x7a702f61')
echo "plant: $(echo "$plant" | tr -s ' \t' ' ')"

# The seed: no script, and the part of one GNU tar header that arcvol reads.
mkdir -p "$work/tree" "$work/seed"
printf 'hello\n' >"$work/tree/a.txt"
chmod 644 "$work/tree/a.txt"
tar --format=gnu -C "$work/tree" -cf "$work/one.tar" a.txt
{ printf '\0\0'; head -c 157 "$work/one.tar"; } >"$work/seed/one-header"

hunt() {
  local what=$1 edges=$2 corpus="$work/corpus-$1"
  mkdir -p "$corpus"
  local start end
  start=$(date +%s.%N)
  ARCVOL_FUZZ_ARCVOL="$work/arcvol" ARCVOL_FUZZ_GUEST_EDGES=$edges \
    build/fuzz-targets/fuzz/arcvol_archive_fuzz -seed=1 -max_len=160 -max_total_time="$seconds" \
    -artifact_prefix="$work/crash-$what-" "$corpus" "$work/seed" >"$work/$what.log" 2>&1 || true
  end=$(date +%s.%N)
  if ls "$work"/crash-"$what"-* >/dev/null 2>&1 && grep -q 'write to unmapped address 0x0' "$work/$what.log"; then
    printf '%-42s found in %6.1f s (%s inputs)\n' "$what:" "$(echo "$end - $start" | bc)" \
      "$(grep -oE '^#[0-9]+' "$work/$what.log" | tail -1 | tr -d '#')"
  else
    printf '%-42s not found in %s s\n' "$what:" "$seconds"
  fi
}
hunt guided-by-arcvols-edges-and-compares 1
hunt guided-by-the-host-alone 0
