# Sourced by the script tests that read archives through the machine, after machine_kind.sh:
# the machine, a scratch directory with every mount under it undone and every background
# process ended at the exit, and the ok/fail lines with the status they leave in $failed.
machine=$host_build/sim/machine
work=$(mktemp -d)
pids=()
# Mount points are the scratch directory's entries whose names begin with m.
cleanup() {
  cd /
  for d in "$work"/m*; do mountpoint -q "$d" 2>/dev/null && fusermount3 -u "$d"; done
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
failed=0
fail() { echo "FAIL $*"; failed=1; }
ok() { echo "ok   $*"; }
