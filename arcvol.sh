#!/usr/bin/env bash
# Front door: build the system and its simulated machine, run programs on it, run the tests.
#
#   ./arcvol.sh build                      configure and build both sides
#   ./arcvol.sh test                       build, then run every test through ctest
#   ./arcvol.sh cat [OPTIONS] ARCHIVE [MEMBER...]  print archive members read through arcvol
#   ./arcvol.sh ls [OPTIONS] [--index] ARCHIVE  the members as tar -tv lists them; --index: arcvol's index
#   ./arcvol.sh mount [OPTIONS] ARCHIVE DIR  serve ARCHIVE at DIR through FUSE until unmounted
#       OPTIONS: --trace, --verbose, --budget INSTRUCTIONS, --memory SIZE (e.g. 512M)
#   ./arcvol.sh run [--trace] [--disk FILE] [PROGRAM.elf]  boot the machine with PROGRAM (default: hello)
#                                          run, cat, ls, mount: --timeline FILE, --profile (README)
#   ./arcvol.sh run|cat --gdb[=PORT] [--gdb-process NAME|PID] ...  and wait for gdb on 127.0.0.1:PORT
#   ./arcvol.sh soak [--clients N] [--requests N] [--seed N]  many clients reading at once, checked
#   (run, cat, ls, mount and soak take --machine emulated|native; cat, ls and mount default to native
#    where the host runs it, run and soak to emulated)
#   ./arcvol.sh bench [GROUP...]           build, then print the benchmark figures (GROUP: machine
#                                          heap arcvol handoff gate; default all)
#   ./arcvol.sh fuzz [--seconds N]         run each fuzz target for N seconds (30), guided by arcvol's edges
#   ./arcvol.sh coverage [TEST-REGEX | --corpus DIR]  guest line coverage of the tests (or a fuzz corpus)
#   ./arcvol.sh format [--check]           lay out the sources as .clang-format says; --check: only check
#   ./arcvol.sh lint                       clang-tidy over the host code, as .clang-tidy says
set -euo pipefail
cd "$(dirname "$0")"

packages=(clang lld llvm cmake ninja-build g++ pkg-config libunicorn-dev libgtest-dev libgmock-dev libmimalloc-dev
          tar python3 libarchive-tools busybox cpio libfuse3-dev fuse3)
# Formatting, lint, the editor's clangd, and clang's sanitizer runtime for the sanitize preset.
packages+=(clang-format clang-tidy clangd libclang-rt-14-dev)
# genhtml, for the report of ./arcvol.sh coverage.
packages+=(lcov)
# The debugger the gdb stub's tests drive.
packages+=(gdb)

missing() {
  local need=()
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || need+=("$p")
  done
  echo "${need[@]:-}"
}

install_missing() {
  local need
  need=$(missing)
  [ -z "$need" ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages; install them with:" >&2
    echo "  sudo apt-get update && sudo apt-get install -y $need" >&2
    exit 1
  fi
  echo "installing: $need" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # shellcheck disable=SC2086
  apt-get install -y -qq $need >/dev/null
}

# The C and C++ sources and headers of the system, the machine and their tests; assembly keeps
# its own layout.
format_files() {
  git ls-files --cached --others --exclude-standard -- libc arcvol kernel sysroot sim tests bench fuzz examples |
    grep -E '\.(c|cc|cpp|h|hpp)$' | while read -r f; do [ -f "$f" ] && echo "$f"; done
}

format() {
  install_missing
  local files
  mapfile -t files < <(format_files)
  if [ "${1:-}" != --check ]; then
    clang-format -i "${files[@]}"
    return
  fi
  local unformatted=()
  for f in "${files[@]}"; do clang-format "$f" | cmp -s - "$f" || unformatted+=("$f"); done
  if [ ${#unformatted[@]} -gt 0 ]; then
    printf '  %s\n' "${unformatted[@]}" >&2
    echo "format: ${#unformatted[@]} of ${#files[@]} files are not laid out as .clang-format says; fix them with: ./arcvol.sh format" >&2
    exit 1
  fi
  echo "format: all ${#files[@]} files laid out as .clang-format says"
}

# Every host unit through clang-tidy, as the sanitize preset's compilation database lists them:
# it has clang's own flags, and it is the one build that compiles fuzz/ too.
lint() {
  install_missing
  cmake --preset sanitize >/dev/null
  local files
  mapfile -t files < <(grep -o '"file": "[^"]*"' build/sanitize/compile_commands.json | cut -d'"' -f4 | grep -E '\.(c|cc|cpp)$' | sort -u)
  local out status=0
  out=$(printf '%s\n' "${files[@]}" | xargs -P "$(nproc)" -n 1 clang-tidy -p build/sanitize --quiet 2>&1) || status=$?
  # Each unit's count of the warnings it kept quiet (those of system headers) says nothing.
  grep -v -E '^[0-9]+ (warning|error)s? (and [0-9]+ (warning|error)s? )?generated\.$' <<<"$out" || true
  if [ "$status" -ne 0 ]; then
    echo "lint: findings above; fix them, or say in .clang-tidy why their check is off" >&2
    exit 1
  fi
  echo "lint: ${#files[@]} files, no findings"
}

build() {
  install_missing
  cmake --preset default >/dev/null
  cmake --build --preset default
}

case "${1:-}" in
  build) build ;;
  test) build; ctest --preset default ;;
  soak)
    shift
    if ! out=$(build 2>&1); then echo "$out" >&2; exit 1; fi
    exec build/host/tests/soak "$@" ;;
  fuzz)
    shift
    seconds=30
    [ "${1:-}" = --seconds ] && seconds=${2:?--seconds needs a number}
    install_missing
    # Fuzzing runs the targets built without ASan, which is several times faster; every input
    # it keeps then runs once more through the targets of the sanitize preset.
    for preset in fuzz sanitize; do
      cmake --preset $preset >/dev/null
      cmake --build --preset $preset
    done
    out=build/fuzz
    bash fuzz/seed_corpus.sh "$out/seeds" >/dev/null
    status=0
    fresh_seconds=$((seconds < 10 ? seconds : 10))
    # Inputs grow from the seeds' length as libFuzzer does by default, which it stops doing
    # unasked once a target has a mutator of its own.
    grow=-len_control=100
    for target in arcvol_archive_fuzz arcvol_request_fuzz; do
      mkdir -p "$out/$target" "$out/crashes"
      corpora=("$out/$target" "$out/seeds/$target")
      [ -d "fuzz/regressions/$target" ] && corpora+=("fuzz/regressions/$target")
      echo "fuzzing $target for $seconds s" >&2
      build/fuzz-targets/fuzz/$target -max_total_time="$seconds" -max_len=20000 $grow -print_final_stats=1 \
        -artifact_prefix="$out/crashes/$target-" "${corpora[@]}" \
        2>"$out/$target.log" || { status=1; tail -30 "$out/$target.log" >&2; }
      grep -E '^stat::number_of_executed_units|^Done' "$out/$target.log" >&2 || true
      reset_rate=$(awk '/^stat::number_of_executed_units/ { print int($2 / '"$seconds"') }' "$out/$target.log")
      # The same target with a new machine for every input, as it ran before the reset.
      scratch=$(mktemp -d)
      ARCVOL_FUZZ_FRESH=1 build/fuzz-targets/fuzz/$target -max_total_time="$fresh_seconds" -max_len=20000 $grow \
        -print_final_stats=1 "$scratch" "$out/seeds/$target" 2>"$out/$target.fresh.log" || true
      rm -rf "$scratch"
      fresh_rate=$(awk '/^stat::number_of_executed_units/ { print int($2 / '"$fresh_seconds"') }' "$out/$target.fresh.log")
      echo "$target: ${reset_rate:-?} inputs/s with the reset, ${fresh_rate:-?} with a new machine per input" >&2
      # Every input kept, under ASan and UBSan; and the guest edges of arcvol they reach.
      build/sanitize/fuzz/$target -runs=0 "${corpora[@]}" 2>"$out/$target.check.log" ||
        { status=1; tail -30 "$out/$target.check.log" >&2; }
      grep -E '^guest edges' "$out/$target.check.log" | sed "s/^/$target corpus: /" >&2 || true
    done
    exit $status ;;
  coverage)
    shift
    build
    out=build/coverage
    rm -rf "$out"
    mkdir -p "$out"
    export ARCVOL_GUEST_BLOCKS=$PWD/$out/blocks
    status=0
    if [ "${1:-}" = --corpus ]; then
      corpus=${2:?--corpus needs a directory that holds a corpus directory of each target}
      cmake --preset fuzz >/dev/null
      cmake --build --preset fuzz
      ran=""
      for target in arcvol_archive_fuzz arcvol_request_fuzz; do
        [ -d "$corpus/$target" ] || continue
        ran=1
        build/fuzz-targets/fuzz/$target -runs=0 "$corpus/$target" 2>"$out/$target.log" || status=1
      done
      [ -n "$ran" ] || { echo "coverage: no arcvol_archive_fuzz/ or arcvol_request_fuzz/ in $corpus" >&2; exit 2; }
    else
      ctest --preset default ${1:+-R "$1"} || status=1
    fi
    [ -s "$ARCVOL_GUEST_BLOCKS" ] || { echo "coverage: no guest code ran" >&2; exit 1; }
    python3 sim/tools/guest_coverage.py "$ARCVOL_GUEST_BLOCKS" . "$out/guest.info"
    genhtml --quiet --function-coverage --output-directory "$out/html" "$out/guest.info" >/dev/null
    echo "lcov tracefile $out/guest.info; report $out/html/index.html"
    exit $status ;;
  bench)
    shift
    install_missing
    # archivemount, squashfuse (with mksquashfs) and bindfs: the rows beside our host mount; the
    # bench skips them with a line when missing.
    side=()
    for tool in archivemount:archivemount squashfuse:squashfuse mksquashfs:squashfs-tools bindfs:bindfs; do
      command -v "${tool%%:*}" >/dev/null || side+=("${tool#*:}")
    done
    if [ ${#side[@]} -gt 0 ]; then
      if [ "$(id -u)" -eq 0 ]; then
        { apt-get -o DPkg::Lock::Timeout=600 update -qq &&
          DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq "${side[@]}" >/dev/null; } ||
          echo "bench: ${side[*]} could not be installed" >&2
      else
        echo "bench: ${side[*]} missing; install with: sudo apt-get install -y ${side[*]}" >&2
      fi
    fi
    cmake --preset bench >/dev/null
    cmake --build --preset bench
    build/release/bench/arcvol_bench build/bench "$@" ;;
  format) shift; format "$@" ;;
  lint) lint ;;
  run|cat|ls|mount)
    verb=$1
    shift
    if ! out=$(build 2>&1); then echo "$out" >&2; exit 1; fi
    if [ "$verb" = run ]; then
      has_program=""
      prev=""
      for a in "$@"; do
        case "$a" in -*) ;; *) [[ "$prev" =~ ^--(disk|gdb-process|machine|time-limit|seed|budget|arcvol)$ ]] || has_program=1 ;; esac
        prev=$a
      done
      [ -n "$has_program" ] || set -- "$@" build/i386/sysroot/bin/hello.elf
    fi
    exec build/host/sim/machine "$verb" "$@" ;;
  *)
    awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$0" >&2
    exit 2 ;;
esac
