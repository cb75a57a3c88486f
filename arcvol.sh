#!/usr/bin/env bash
# Front door: build the system and its simulated machine, run programs on it, run the tests.
#
#   ./arcvol.sh cat [OPTIONS] ARCHIVE [MEMBER...]  print archive members read through arcvol
#   ./arcvol.sh ls [OPTIONS] [--index] ARCHIVE  the members as tar -tv lists them; --index: arcvol's index
#   ./arcvol.sh mount [OPTIONS] [--nonempty] ARCHIVE DIR  serve ARCHIVE at the empty DIR through FUSE
#       OPTIONS: --trace, --verbose, --budget INSTRUCTIONS, --memory SIZE (e.g. 512M)
#   ./arcvol.sh run [--trace] [--disk FILE] [PROGRAM.elf]  boot the machine with PROGRAM (default: hello)
#                                          run, cat, ls, mount: --timeline FILE, --profile[=FILE] (README)
#   ./arcvol.sh run|cat --gdb[=PORT] [--gdb-process NAME|PID] ...  and wait for gdb on 127.0.0.1:PORT
#   (run, cat, ls, mount and soak take --machine emulated|native; cat, ls and mount default to native
#    where the host runs it, run and soak to emulated)
#   ./arcvol.sh build                      configure and build both sides
#   ./arcvol.sh test                       build, then run every test: a line per failing or skipped one
#   ./arcvol.sh soak [--clients N] [--requests N] [--seed N]  many clients reading at once, checked
#   ./arcvol.sh bench [GROUP...]           build, then print the benchmark figures (GROUP: machine
#                                          heap arcvol copy handoff gate windows mounts compressed debugger; default all but copy)
#   ./arcvol.sh fuzz [--seconds N]         run each fuzz target for N seconds (30), guided by arcvol's edges
#   ./arcvol.sh coverage [TEST-REGEX | --corpus DIR]  guest line coverage of the tests (or a fuzz corpus)
#   ./arcvol.sh coverage --program PROGRAM.elf [RUN OPTIONS]  one program's lines, calls and branches, counted
#   ./arcvol.sh format [--check]           lay out the sources as .clang-format says; --check: only check
#   ./arcvol.sh lint                       clang-tidy over the host code, as .clang-tidy says
#   ./arcvol.sh COMMAND --help             the command's own options;  ./arcvol.sh --version
#
# Paths are taken from the directory it is run in. cat, ls, mount, run and soak build what changed
# first (one line says so, its log in build/build.log) and start at once when nothing did; a tree
# that someone else built runs as it is built.
set -euo pipefail
# The tree this script is in; the caller's directory stays the current one for every command
# that takes a path (cat, ls, mount, run, soak), the others run in the tree.
# (Found without a subshell: cat, ls and mount of a built tree start in milliseconds.)
case $0 in */*) root=${0%/*} ;; *) root=. ;; esac
[[ $root = /* ]] || root=$PWD/$root
root=${root%/.}
host=$root/build/host
# Touched as a build through this script starts, and kept once it succeeded: a source newer than
# it is one that build did not see.
stamp=$root/build/.up-to-date
sources=(CMakeLists.txt CMakePresets.json cmake arcvol libc kernel sysroot sim tests bench fuzz examples)

packages=(clang lld llvm cmake ninja-build g++ pkg-config libunicorn-dev libgtest-dev libgmock-dev libmimalloc-dev
          tar python3 libarchive-tools busybox cpio libfuse3-dev fuse3)
# Formatting, lint, the editor's clangd, and clang's sanitizer runtime for the sanitize preset.
packages+=(clang-format clang-tidy clangd libclang-rt-14-dev)
# genhtml, for the report of ./arcvol.sh coverage.
packages+=(lcov)
# The debugger the gdb stub's tests drive.
packages+=(gdb)
# The decoders of compressed archives, and pigz, one of the writers the tests take them from.
packages+=(zlib1g-dev liblzma-dev libzstd-dev libbz2-dev pigz zstd xz-utils bzip2)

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
  touch "$stamp.next" 2>/dev/null || { mkdir -p build && touch "$stamp.next"; }
  cmake --preset default >/dev/null
  cmake --build --preset default
  mv "$stamp.next" "$stamp"
}

# The first source that changed since the last build through this script succeeded, or nothing.
changed_source() {
  find "${sources[@]/#/$root/}" -newer "$stamp" -type f ! -path '*/__pycache__/*' -print -quit 2>/dev/null
}

# Whether this user may build here: build/ (or, before the first build, the tree) is theirs to write.
may_build() {
  if [ -d "$root/build" ]; then [ -w "$root/build" ] && { [ ! -d "$host" ] || [ -w "$host" ]; }; else [ -w "$root" ]; fi
}

# For the commands that run what the build makes: at once when nothing changed since the last
# build (a look at the sources' times, which needs no write access); else the build, quietly:
# one line says it builds, in place on a terminal with its progress, and its log is kept.
# ARCVOL_NO_BUILD=1 runs what is built without building.
ensure_built() {
  local who=$1 changed=""
  [ -f "$stamp" ] && [ -x "$host/sim/machine" ] && { changed=$(changed_source); [ -z "$changed" ]; } && return 0
  if [ -x "$host/sim/machine" ] && { [ -n "${ARCVOL_NO_BUILD:-}" ] || ! may_build; }; then
    local what="$changed is newer than the build in $root/build"
    [ -n "$changed" ] || what="the build in $root/build was not made by ./arcvol.sh, so nothing says it is up to date"
    if [ -n "${ARCVOL_NO_BUILD:-}" ]; then
      echo "$who: $what; running it as built, as ARCVOL_NO_BUILD asks" >&2
    else
      echo "$who: $what, which is not yours to write; running it as built (./arcvol.sh build, as its owner, brings it up to date)" >&2
    fi
    return 0
  fi
  if ! may_build; then
    echo "$who: $root is not built, and you cannot write its build/; build it as its owner (./arcvol.sh build), or in a copy of your own" >&2
    exit 1
  fi
  quiet_build "$who"
}

quiet_build() {
  local who=$1 log=$root/build/build.log status=0
  install_missing
  mkdir -p "$root/build"
  touch "$stamp.next"
  local first=""
  [ -d "$host" ] || first=" (the first time: a few minutes)"
  (cd "$root" && cmake --preset default && cmake --build --preset default) 2>&1 | tee "$log" |
    progress "$who" "building$first" "built" "log in $log" || status=$?
  if [ "$status" -ne 0 ]; then
    echo "$who: the build failed; the end of $log:" >&2
    tail -n 30 "$log" >&2
    exit 1
  fi
  mv "$stamp.next" "$stamp"
}

# Reads a build's or a test run's lines and shows that it runs: on a terminal, one line kept in
# place with the last step ("[N/M] Building ..."), ended when it ends; elsewhere the line once,
# at the first step. Nothing when there is no step.
progress() {
  local who=$1 doing=$2 done=$3 after=$4 line shown="" started=$SECONDS tty="" width=79
  if [ -t 2 ]; then
    tty=1
    width=$(($(tput cols 2>/dev/null || echo 80) - 1))
  fi
  while IFS= read -r line; do
    # A build's compiles and links (a build with nothing to do still runs its other steps); a test.
    [[ "$line" =~ ^\[[0-9]+/[0-9]+\]\ (Building|Linking)\ |^\ *[0-9]+/[0-9]+\ Test\  ]] || continue
    if [ -n "$tty" ]; then
      line="$who: $doing: ${line#"${line%%[![:space:]]*}"}"
      printf '\r%s\033[K' "${line:0:$width}" >&2
      shown=1
    elif [ -z "$shown" ]; then
      echo "$who: $doing; $after" >&2
      shown=1
    fi
  done
  if [ -n "$tty" ] && [ -n "$shown" ]; then printf '\r%s\033[K\n' "$who: $done in $((SECONDS - started)) s; $after" >&2; fi
  return 0
}

# Every test through ctest, its whole output in build/test.log; on standard output one line per
# test that failed or was skipped, with its reason, then the counts. The status is ctest's.
run_tests() {
  local log=$root/build/test.log junit=$root/build/test.xml status=0
  rm -f "$junit"
  ctest --preset default --output-junit "$junit" 2>&1 | tee "$log" |
    progress "arcvol.sh test" "testing" "tested" "log in $log" || status=$?
  python3 - "$junit" "$log" <<'PY' || status=1
import re, sys, xml.etree.ElementTree as ET

junit, log = sys.argv[1:3]
try:
    cases = list(ET.parse(junit).getroot().iter("testcase"))
except (OSError, ET.ParseError) as e:
    print(f"arcvol.sh test: ctest left no results ({e}); the end of {log}:")
    print("".join(open(log, errors="replace").readlines()[-20:]), end="")
    sys.exit(1)

def reason(case, kind):
    out = case.findtext("system-out") or ""
    lines = [l.strip() for l in out.splitlines() if l.strip()]
    found = None
    if kind == "skip":
        # GoogleTest: "file:line: Skipped", then the message; a script: its last line.
        for i, l in enumerate(lines):
            if l.endswith(": Skipped") and i + 1 < len(lines):
                found = lines[i + 1]
                break
        if found is None:
            found = next((l for l in reversed(lines) if not l.startswith("[")), None)
    else:
        for i, l in enumerate(lines):
            if re.match(r"FAIL\b", l):
                found = l[4:].strip()
            elif l.endswith(": Failure") and i + 1 < len(lines):
                found = l[: -len(": Failure")] + ": " + lines[i + 1]
            if found:
                break
        if found is None and lines:
            found = "its last line: " + lines[-1]
    element = case.find("failure" if kind == "FAIL" else "skipped")
    message = element.get("message", "") if element is not None else ""
    if message and message not in ("Failed", "Skipped", "Disabled", "SKIP_REGULAR_EXPRESSION_MATCHED"):
        found = message + ("; " + found if found else "")
    return found or "no reason printed"

def line(kind, case):
    name = case.get("name").split("  # GetParam()")[0]
    text = f"{kind} {name}: {reason(case, kind)}"
    return text if len(text) <= 150 else text[:149] + "…"

failed = [c for c in cases if c.get("status") == "fail"]
skipped = [c for c in cases if c.get("status") in ("notrun", "disabled")]
for c in skipped:
    print(line("skip", c))
for c in failed:
    print(line("FAIL", c))
print(f"the full log: {log}")
print(f"tests: {len(cases) - len(failed) - len(skipped)} passed, {len(failed)} failed, {len(skipped)} skipped")
PY
  return "$status"
}

# The header of this script, or the lines of one command in it.
front_door_help() {
  awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$root/arcvol.sh"
}
command_help() {
  local line use first=1
  while IFS= read -r line; do
    line=${line#"${line%%[! ]*}"}
    if [ -n "$first" ]; then
      use=${line%%  *}
      echo "usage: ${use#./}"
      line=${line#"$use"}
      line=${line#"${line%%[! ]*}"}
      first=""
    fi
    [ -z "$line" ] || echo "$line"
  done < <(front_door_help | awk -v verb="$1" '
    $1 == "./arcvol.sh" { on = ($2 == verb || index($2, verb "|") == 1) }
    /^  +\(/ || /^$/ || /^[A-Z]/ { on = 0 }
    on { print }')
}
usage_line() {
  echo "$(command_help "$1" | head -1) (arcvol.sh $1 --help)"
}
# A command line a command does not take: named in one line, the command's usage after it.
refuse() {
  echo "arcvol.sh $1: $2" >&2
  usage_line "$1" >&2
  exit 2
}
# Help for a command that takes no operands or options but --help.
no_operands() {
  local verb=$1
  shift
  for a in "$@"; do
    case "$a" in
      -h|--help) command_help "$verb"; exit 0 ;;
      -*) refuse "$verb" "unknown option $a" ;;
      *) refuse "$verb" "'$a' is no operand of $verb" ;;
    esac
  done
}

case "${1:-}" in
  -h|--help|help)
    if [ -n "${2:-}" ] && [ "${1:-}" = help ]; then exec "$0" "$2" --help; fi
    front_door_help; exit 0 ;;
  -V|--version)
    commit=$(git -c safe.directory="$root" -C "$root" log -1 --format='%h of %cs' 2>/dev/null || true)
    echo "arcvol.sh (arcvol) ${commit:-, no git history here}"
    exit 0 ;;
  "")
    echo "arcvol.sh: no command given" >&2
    echo "usage: arcvol.sh COMMAND [OPTIONS] ... (arcvol.sh --help lists the commands)" >&2
    exit 2 ;;
  run|cat|ls|mount|soak|build|test|bench|fuzz|coverage|format|lint) ;;
  -*)
    echo "arcvol.sh: unknown option $1" >&2
    echo "usage: arcvol.sh COMMAND [OPTIONS] ... (arcvol.sh --help lists the commands)" >&2
    exit 2 ;;
  *)
    echo "arcvol.sh: unknown command $1" >&2
    echo "usage: arcvol.sh COMMAND [OPTIONS] ... (arcvol.sh --help lists the commands)" >&2
    exit 2 ;;
esac

verb=$1
shift
case "$verb" in
  run|cat|ls|mount)
    wants_help=""
    for a in "$@"; do
      [ "$a" = -- ] && break
      case "$a" in -h|--help) wants_help=1 ;; esac
    done
    # Help needs no build where there is one.
    [ -n "$wants_help" ] && [ -x "$host/sim/machine" ] || ensure_built "arcvol.sh $verb"
    if [ "$verb" = run ] && [ -z "$wants_help" ]; then
      has_program=""
      prev=""
      for a in "$@"; do
        if [ "$prev" = -- ]; then has_program=1; break; fi
        case "$a" in -*) ;; *) [[ "$prev" =~ ^--(disk|gdb-process|machine|time-limit|seed|budget|arcvol|timeline)$ ]] || has_program=1 ;; esac
        prev=$a
      done
      [ -n "$has_program" ] || set -- "$@" "$root/build/i386/sysroot/bin/hello.elf"
    fi
    exec "$host/sim/machine" "$verb" "$@" ;;
  soak)
    for a in "$@"; do case "$a" in -h|--help) command_help soak; exit 0 ;; esac; done
    ensure_built "arcvol.sh soak"
    exec "$host/tests/soak" "$@" ;;
esac

# The other commands work in the tree; a path given to one is the caller's.
case "$verb" in
  build) no_operands build "$@" ;;
  lint) no_operands lint "$@" ;;
  test) no_operands test "$@" ;;
  format)
    case "${1:-}" in
      ""|--check) [ $# -le 1 ] || refuse format "'$2' is one operand too many" ;;
      -h|--help) command_help format; exit 0 ;;
      -*) refuse format "unknown option $1" ;;
      *) refuse format "'$1' is no operand of format" ;;
    esac ;;
  fuzz)
    case "${1:-}" in
      "") ;;
      -h|--help) command_help fuzz; exit 0 ;;
      --seconds)
        [[ "${2:-}" =~ ^[1-9][0-9]*$ ]] || refuse fuzz "--seconds takes a whole number of seconds, 1 or more, not '${2:-}'"
        [ $# -le 2 ] || refuse fuzz "'$3' is one operand too many" ;;
      *) refuse fuzz "unknown option $1" ;;
    esac ;;
  coverage)
    case "${1:-}" in
      -h|--help) command_help coverage; exit 0 ;;
      --corpus)
        [ -n "${2:-}" ] || refuse coverage "--corpus needs a directory that holds a corpus directory of each target"
        set -- --corpus "$(realpath -m -- "$2")" ;;
      --program)
        [ -n "${2:-}" ] || refuse coverage "--program needs a PROGRAM.elf"
        program=$(realpath -m -- "$2")
        shift 2
        # run's own options, with the paths they take made absolute: it runs in the tree.
        run_options=()
        while [ $# -gt 0 ]; do
          case "$1" in
            --disk|--arcvol) run_options+=("$1" "$(realpath -m -- "${2:-}")"); shift 2 || shift ;;
            *) run_options+=("$1"); shift ;;
          esac
        done
        set -- --program "$program" ;;
      -*) refuse coverage "unknown option $1" ;;
    esac ;;
  bench)
    for a in "$@"; do case "$a" in -h|--help) command_help bench; exit 0 ;; -*) refuse bench "unknown option $a" ;; esac; done ;;
esac
cd "$root"

case "$verb" in
  build) build ;;
  test) quiet_build "arcvol.sh test"; run_tests || exit $? ;;
  fuzz)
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
        2>"$out/$target.log" || { status=1; bash fuzz/crash_report.sh "$out/$target.log" >&2; }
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
        { status=1; bash fuzz/crash_report.sh "$out/$target.check.log" >&2; }
      grep -E '^guest edges' "$out/$target.check.log" | sed "s/^/$target corpus: /" >&2 || true
    done
    exit $status ;;
  coverage)
    build
    out=build/coverage
    rm -rf "$out"
    mkdir -p "$out"
    if [ "${1:-}" = --program ]; then
      # The program's blocks alone, counted, and its every source file.
      status=0
      "$host/sim/machine" run --blocks "$out/blocks.counted" "${run_options[@]}" "$2" || status=$?
      [ -s "$out/blocks.counted" ] || { echo "coverage: no guest code ran" >&2; exit 1; }
      python3 sim/tools/guest_coverage.py --program "$2" "$out/blocks.counted" . "$out/guest.info"
      genhtml --quiet --function-coverage --branch-coverage --output-directory "$out/html" "$out/guest.info" >/dev/null
      echo "lcov tracefile $out/guest.info; report $out/html/index.html"
      exit $status
    fi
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
  format) format "$@" ;;
  lint) lint ;;
esac
