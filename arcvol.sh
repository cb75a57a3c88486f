#!/usr/bin/env bash
# Front door: build the system and its simulated machine, run programs on it, run the tests.
#
#   ./arcvol.sh build                      configure and build both sides
#   ./arcvol.sh test                       build, then run every test through ctest
#   ./arcvol.sh run [--trace] [PROGRAM.elf]  boot the machine with PROGRAM (default: the sample)
#   ./arcvol.sh bench                      build, then print the benchmark figures
set -euo pipefail
cd "$(dirname "$0")"

packages=(clang lld llvm cmake ninja-build g++ pkg-config libunicorn-dev libgtest-dev libgmock-dev libmimalloc-dev)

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

build() {
  install_missing
  cmake --preset default >/dev/null
  cmake --build --preset default
}

case "${1:-}" in
  build) build ;;
  test) build; ctest --preset default ;;
  bench)
    build
    for b in build/host/bench/*_bench; do "$b"; done ;;
  run)
    shift
    if ! out=$(build 2>&1); then echo "$out" >&2; exit 1; fi
    args=() program=""
    for a in "$@"; do
      case "$a" in
        -*) args+=("$a") ;;
        *) program="$a" ;;
      esac
    done
    exec build/host/sim/machine run "${args[@]}" "${program:-build/i386/sysroot/bin/hello.elf}" ;;
  *)
    sed -n '2,7p' "$0" | sed 's/^# \{0,1\}//' >&2
    exit 2 ;;
esac
