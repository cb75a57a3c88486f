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

# mount_at NAME ARCHIVE [OPTIONS...]: ARCHIVE mounted at $work/mnt-NAME, its lines in
# $work/NAME.mount; false, with a FAIL line, when it did not come up within 30 s.
# unmount NAME: undoes it and waits for the mount to end.
mount_at() {
  local name=$1 archive=$2 dir=$work/mnt-$1
  shift 2
  mkdir -p "$dir"
  "$machine" mount "${on[@]}" "$@" "$archive" "$dir" >"$work/$name.mount" 2>&1 &
  pids+=($!)
  for _ in $(seq 600); do
    mountpoint -q "$dir" && return 0
    kill -0 "${pids[-1]}" 2>/dev/null || break
    sleep 0.05
  done
  fail "$name: not mounted: $(cat "$work/$name.mount")"
  return 1
}
unmount() {
  fusermount3 -u "$work/mnt-$1"
  wait "${pids[-1]}"
}
