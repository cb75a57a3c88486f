#!/usr/bin/env bash
# The front door, ./arcvol.sh, as a Unix tool, in one table run from a scratch working directory
# with relative paths: every verb and option that takes a path; writes to /dev/full and to a
# closed pipe; each help, version and bad command line with its stream and status; a FIFO and a
# pipe as the archive; mount points that are not empty, mounted already or no directory, and the
# mounted line on a terminal; and a tree built by root run by another user.
#
# The tree's build must be up to date (./arcvol.sh test builds it first): the rows run with
# ARCVOL_NO_BUILD=1, so a stale build is said once and the test skipped, never rebuilt under it.
set -uo pipefail
sysroot=$1 host_build=$2
root=$(cd "$(dirname "$0")/.." && pwd)
front=$root/arcvol.sh
export ARCVOL_NO_BUILD=1
source "$(dirname "$0")/archive_scratch.sh"
chmod 755 "$work"
cd "$work" || exit 1

# The scratch directory's own files, all named relative to it.
mkdir -p ar prog img src/docs m1 m2 full empty
cp "$root/examples/sample.tar" ar/plain.tar
cp "$sysroot/bin/hello.elf" prog/hello.elf
cp "$sysroot/bin/arcvol" img/arcvol
tar -xOf ar/plain.tar hello.txt >hello.want
head -c 4000000 /dev/urandom >src/big.bin
tar -C src -cf ar/big.tar big.bin
python3 "$root/tests/tarfile_members.py" ar/many.tar 3000
mkfifo fifo
touch full/x
echo "a file" >afile

probe=$("$front" ls ar/plain.tar 2>&1 >/dev/null)
if grep -q "running it as built" <<<"$probe"; then
  echo "skipped: the build is older than the sources, so the front door would build: $probe"
  exit 77
fi

# row NAME STATUS OUT ERR -- ARGS...: arcvol.sh ARGS, run here, exits with STATUS. OUT is what
# stdout must be: "" (nothing), =FILE (those bytes), ~REGEX (its first line), or * (anything).
# ERR is what stderr must be: "" (nothing), ~REGEX (one line), ~REGEX+usage (that line, then the
# verb's usage line), or * (anything). Standard input is /dev/null; REDIRECT, when set, is where
# stdout goes instead of being kept.
redirect=""
row() {
  local name=$1 want=$2 out=$3 err=$4
  shift 5
  local status=0
  if [ -n "$redirect" ]; then "$front" "$@" >"$redirect" 2>row.err </dev/null || status=$?; : >row.out
  else "$front" "$@" >row.out 2>row.err </dev/null || status=$?; fi
  local lines
  lines=$(grep -c '' row.err)
  local why=""
  if [ "$status" != "$want" ]; then why="status $status, not $want"
  elif [ -z "$out" ] && [ -s row.out ]; then why="stdout is not empty: $(head -c 200 row.out)"
  elif [[ "$out" = =* ]] && ! cmp -s row.out "${out#=}"; then why="stdout is not ${out#=}: $(head -c 200 row.out)"
  elif [[ "$out" = ~* ]] && ! head -1 row.out | grep -qE -- "${out#\~}"; then why="stdout's first line is not ${out#\~}: $(head -1 row.out)"
  elif [ -z "$err" ] && [ "$lines" != 0 ]; then why="stderr is not empty"
  elif [[ "$err" = ~*+usage ]]; then
    local pattern=${err#\~}
    pattern=${pattern%+usage}
    if [ "$lines" != 2 ] || ! head -1 row.err | grep -qE -- "$pattern" || ! sed -n 2p row.err | grep -q '^usage: arcvol\.sh '; then
      why="stderr is not a line matching $pattern and a usage line"
    fi
  elif [[ "$err" = ~* ]] && { [ "$lines" != 1 ] || ! grep -qE -- "${err#\~}" row.err; }; then
    why="stderr is not one line matching ${err#\~}"
  fi
  if [ -n "$why" ]; then
    fail "$name: $why"
    sed 's/^/     stderr: /' row.err | head -5
  else
    ok "$name: status $status${err:+: $(head -1 row.err | cut -c1-150)}"
  fi
}

# Help and version: on stdout, status 0; each verb with its own options only.
row "--help" 0 "~^Front door: " "" -- --help
row "-h" 0 "~^Front door: " "" -- -h
row "help" 0 "~^Front door: " "" -- help
row "--version" 0 "~^arcvol\.sh \(arcvol\) " "" -- --version
row "help cat" 0 "~^usage: arcvol\.sh cat \[OPTIONS\] ARCHIVE \[MEMBER\.\.\.\]$" "" -- help cat
for verb in cat ls mount run; do
  row "$verb --help" 0 "~^usage: arcvol\.sh $verb " "" -- "$verb" --help
  cp row.out "help.$verb"
done
for verb in build test soak bench fuzz coverage format lint; do
  row "$verb --help" 0 "~^usage: arcvol\.sh $verb" "" -- "$verb" --help
done
own_options() {  # own_options VERB HAS... -- HAS-NOT...
  local verb=$1 o
  shift
  while [ "$1" != -- ]; do grep -q -- "^  $1" "help.$verb" || fail "$verb --help does not list $1"; shift; done
  shift
  for o in "$@" "machine check-native" "check-native"; do ! grep -q -- "$o" "help.$verb" || fail "$verb --help lists $o"; done
  ok "$verb --help lists its own options only"
}
own_options cat --memory --gdb --timeline -- --index --disk --nonempty
own_options ls --index --memory -- --gdb --disk --nonempty
own_options mount --nonempty --memory -- --gdb --index --disk
own_options run --disk --gdb -- --memory --index --nonempty
redirect=/dev/full row "cat --help to /dev/full" 1 "" "~^arcvol\.sh cat: write error: No space left on device$" -- cat --help

# Command lines it does not take: the reason in one line, the usage line after it, status 2.
row "no command" 2 "" "~^arcvol\.sh: no command given$+usage" --
row "an unknown command" 2 "" "~^arcvol\.sh: unknown command frob$+usage" -- frob
row "an unknown option" 2 "" "~^arcvol\.sh: unknown option --frob$+usage" -- --frob
row "ls -l" 2 "" "~^arcvol\.sh ls: unknown option -l$+usage" -- ls -l ar/plain.tar
row "cat --frob" 2 "" "~^arcvol\.sh cat: unknown option --frob$+usage" -- cat --frob ar/plain.tar
row "build --frob" 2 "" "~^arcvol\.sh build: unknown option --frob$+usage" -- build --frob
row "--machine bogus" 2 "" "~^arcvol\.sh cat: --machine takes emulated or native, not 'bogus'$+usage" \
  -- cat --machine bogus ar/plain.tar
row "--memory 4K" 2 "" "~^arcvol\.sh ls: --memory takes .*from 64K .* to 1792M.*, not '4K'$+usage" \
  -- ls --memory 4K ar/plain.tar
row "--memory 2G" 2 "" "~^arcvol\.sh ls: --memory of 2147483648 bytes would outgrow the guest's heap window of 1792 MiB \(1879048192 bytes\)$" \
  -- ls --memory 2G ar/plain.tar
row "--budget x" 2 "" "~^arcvol\.sh ls: --budget takes a whole number of guest instructions, 1 or more, not 'x'$+usage" \
  -- ls --budget x ar/plain.tar
row "--budget 1000" 1 "" \
  "~^arcvol\.sh ls: instruction budget of 1000 spent before arcvol came up ready for requests; give a larger --budget" \
  -- ls --budget 1000 ar/plain.tar
row "--time-limit -1" 2 "" "~^arcvol\.sh cat: --time-limit takes seconds, 0 \(no limit\) or more, not '-1'$+usage" \
  -- cat --time-limit -1 ar/plain.tar
row "--gdb=70000" 2 "" "~^arcvol\.sh cat: --gdb takes a TCP port from 0 to 65535.*, not '70000'$+usage" \
  -- cat --gdb=70000 ar/plain.tar
row "--budget with no value" 2 "" "~^arcvol\.sh cat: --budget needs a value: --budget INSTRUCTIONS$+usage" \
  -- cat ar/plain.tar --budget
row "an option of another verb" 2 "" "~^arcvol\.sh ls: --gdb is an option of run and cat, not of ls$+usage" \
  -- ls --gdb ar/plain.tar
row "ls without ARCHIVE" 2 "" "~^arcvol\.sh ls: no ARCHIVE given$+usage" -- ls
row "ls of two archives" 2 "" "~^arcvol\.sh ls: 'ar/big\.tar' is one operand too many.*+usage" -- ls ar/plain.tar ar/big.tar
row "mount without DIR" 2 "" "~^arcvol\.sh mount: no DIR given to mount ar/plain\.tar at$+usage" -- mount ar/plain.tar

# Relative paths, taken from this directory, for every verb and option that takes one.
"$machine" ls "$work/ar/plain.tar" >ls.want 2>/dev/null
"$machine" ls --index "$work/ar/plain.tar" >index.want 2>/dev/null
row "cat ar/plain.tar hello.txt" 0 =hello.want "" -- cat ar/plain.tar hello.txt
row "ls ar/plain.tar" 0 =ls.want "" -- ls ar/plain.tar
row "ls --index ar/plain.tar" 0 =index.want "" -- ls --index ar/plain.tar
row "cat --timeline rel.json" 0 =hello.want "" -- cat --timeline rel.json ar/plain.tar hello.txt
[ -s rel.json ] && ok "--timeline rel.json is written here" || fail "--timeline rel.json is not written here"
row "cat --profile" 0 =hello.want "*" -- cat --machine emulated --profile ar/plain.tar hello.txt
[ -s profile.folded ] && ok "--profile writes profile.folded here" || fail "--profile writes no profile.folded here"
[ ! -e "$root/rel.json" ] || fail "--timeline rel.json landed in the tree"
row "run prog/hello.elf" 0 "" "*" -- run prog/hello.elf
grep -q '^hello from i386$' row.err && ok "run prog/hello.elf ran it" || fail "run prog/hello.elf did not run it"
row "run --disk ar/plain.tar --arcvol img/arcvol --timeline run.json" 0 "" "*" \
  -- run --disk ar/plain.tar --arcvol img/arcvol --timeline run.json
grep -q '^hello from i386$' row.err && [ -s run.json ] && ok "run with the default program wrote run.json here" ||
  fail "run --disk --arcvol --timeline: no hello, or no run.json here"

# Writes that fail: status 1 and one line, as coreutils say it; a closed pipe ends quietly.
redirect=/dev/full row "cat > /dev/full" 1 "" "~^arcvol\.sh cat: write error: No space left on device$" -- cat ar/plain.tar
redirect=/dev/full row "ls > /dev/full" 1 "" "~^arcvol\.sh ls: write error: No space left on device$" -- ls ar/plain.tar
redirect=/dev/full row "ls --index > /dev/full" 1 "" "~^arcvol\.sh ls: write error: No space left on device$" \
  -- ls --index ar/plain.tar
closed_pipe() {  # closed_pipe NAME ARGS...: read one byte of stdout, then close the pipe
  local name=$1
  shift
  local statuses
  timeout 60 "$front" "$@" 2>row.err </dev/null | head -c 1 >/dev/null
  statuses=("${PIPESTATUS[@]}")
  if [ "${statuses[0]}" = 124 ]; then fail "$name | head -c 1: still running after 60 s"
  elif [ -s row.err ]; then fail "$name | head -c 1: stderr is not empty: $(head -2 row.err)"
  elif [ "${statuses[0]}" = 0 ]; then fail "$name | head -c 1: status 0 though it could not write"
  else ok "$name | head -c 1: ends quietly, status ${statuses[0]}"
  fi
}
closed_pipe "cat of a 4 MB member" cat ar/big.tar big.bin
closed_pipe "ls of 3000 members" ls ar/many.tar

# Archives that are not files: refused in one line that says how to make a file of it.
row "a FIFO as the archive" 1 "" "~^arcvol\.sh ls: fifo is a pipe, not a file .*save what it gives in a file first" -- ls fifo
exec 7< <(cat ar/plain.tar)
row "a pipe as the archive" 1 "" "~^arcvol\.sh cat: /dev/fd/7 is a pipe, not a file .*save what it gives in a file first" \
  -- cat /dev/fd/7
exec 7<&-

# Mount points.
if [ ! -c /dev/fuse ] || ! command -v fusermount3 >/dev/null; then
  echo "skip the mount rows: no /dev/fuse or fusermount3 here"
else
  # mount_up DIR: waits for the mount at DIR, at most 20 s.
  mount_up() { for _ in $(seq 200); do mountpoint -q "$1" && return 0; sleep 0.1; done; return 1; }
  "$front" mount ar/plain.tar m1 >m1.out 2>m1.err </dev/null &
  pids+=($!)
  if mount_up m1 && cmp -s m1/hello.txt hello.want; then ok "mount ar/plain.tar m1 serves it there"
  else fail "mount ar/plain.tar m1 does not serve it: $(cat m1.err)"; fi
  [ -s m1.err ] && fail "mount in a pipe wrote to stderr: $(head -2 m1.err)"
  grep -q "arcvol:$work/ar/plain.tar " /proc/self/mounts && ok "the mount table names the archive's whole path" ||
    fail "the mount table does not name $work/ar/plain.tar"
  row "a second mount at m1" 1 "" \
    "~^arcvol\.sh mount: m1 is a mount point already \(of arcvol:$work/ar/plain\.tar\); unmount that first \(fusermount3 -u m1\), or mount over it with --nonempty$" \
    -- mount ar/plain.tar m1
  fusermount3 -u m1
  row "a non-empty DIR" 1 "" "~^arcvol\.sh mount: full is not empty; give an empty directory, or mount over what it holds with --nonempty$" \
    -- mount ar/plain.tar full
  row "a file as DIR" 1 "" "~^arcvol\.sh mount: afile is a file, not a directory; give an empty directory to mount at$" \
    -- mount ar/plain.tar afile
  row "no DIR there" 1 "" "~^arcvol\.sh mount: nowhere is not a directory; make one to mount at \(mkdir -p nowhere\)$" \
    -- mount ar/plain.tar nowhere
  "$front" mount --nonempty ar/plain.tar full >full.out 2>full.err </dev/null &
  pids+=($!)
  if mount_up full && cmp -s full/hello.txt hello.want; then ok "mount --nonempty over full serves it"
  else fail "mount --nonempty over full: $(cat full.err)"; fi
  fusermount3 -u full
  if command -v script >/dev/null; then
    script -qec "$front mount ar/plain.tar m2" /dev/null >m2.tty </dev/null &
    pids+=($!)
    mount_up m2
    sleep 0.3
    fusermount3 -u m2
    wait "${pids[-1]}"
    want='arcvol.sh mount: mounted ar/plain.tar at m2; Ctrl-C or `fusermount3 -u m2` to stop'
    if tr -d '\r' <m2.tty | grep -qxF "$want"; then ok "on a terminal: $want"
    else fail "on a terminal, the mount says: $(tr -d '\r' <m2.tty | head -3)"; fi
  else
    echo "skip the mounted line on a terminal: no script (util-linux)"
  fi
fi

# Another user: root's built tree runs at once for user nobody, with no write access to it, from
# nobody's own directory; a tree it cannot build is said so in one line.
as_nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups)
if [ "$(id -u)" != 0 ]; then
  echo "skip another user's run: the test runs as $(id -un), not as root, so it cannot be another user"
elif ! command -v setpriv >/dev/null; then
  echo "skip another user's run: no setpriv (util-linux)"
elif ! "${as_nobody[@]}" test -x "$front" -a -x "$machine" -a -r "$root/build/.up-to-date" -a -r ar/plain.tar 2>/dev/null; then
  echo "skip another user's run: user nobody cannot reach $root or $work"
else
  status=0
  start=$(date +%s%N)
  "${as_nobody[@]}" "$front" ls ar/plain.tar >row.out 2>row.err </dev/null || status=$?
  ms=$((($(date +%s%N) - start) / 1000000))
  if [ "$status" = 0 ] && [ ! -s row.err ] && cmp -s row.out ls.want; then
    ok "user nobody runs root's built tree at once ($ms ms), building nothing"
  else
    fail "user nobody's ls: status $status: $(head -3 row.err)"
  fi
  # A tree of root's that is older than one of its sources, and one not built.
  mkdir -p tree/build/host/sim tree/sim bare
  cp "$front" tree/arcvol.sh
  cp "$front" bare/arcvol.sh
  ln -s "$machine" tree/build/host/sim/machine
  touch -d '1 hour ago' tree/build/.up-to-date
  touch tree/sim/changed.cc
  status=0
  env -u ARCVOL_NO_BUILD "${as_nobody[@]}" tree/arcvol.sh cat ar/plain.tar hello.txt >row.out 2>row.err </dev/null || status=$?
  if [ "$status" = 0 ] && cmp -s row.out hello.want && [ "$(grep -c '' row.err)" = 1 ] &&
    grep -qE "^arcvol\.sh cat: .*tree/sim/changed\.cc is newer than the build in .*tree/build, which is not yours to write; running it as built" row.err; then
    ok "nobody's run of a stale tree of root's: $(cut -c1-150 row.err)"
  else
    fail "nobody's run of a stale tree of root's: status $status: $(head -3 row.err)"
  fi
  status=0
  env -u ARCVOL_NO_BUILD "${as_nobody[@]}" bare/arcvol.sh ls ar/plain.tar >row.out 2>row.err </dev/null || status=$?
  if [ "$status" = 1 ] && [ "$(grep -c '' row.err)" = 1 ] && grep -q "is not built, and you cannot write its build/" row.err; then
    ok "nobody's run of a tree of root's not built: $(cut -c1-150 row.err)"
  else
    fail "nobody's run of a tree of root's not built: status $status: $(head -3 row.err)"
  fi
fi

# What the front door adds to the machine's own run on the sample: a figure, not a bound.
t0=$(date +%s%N)
for _ in 1 2 3 4 5; do "$front" cat "$root/examples/sample.tar" >/dev/null; done
t1=$(date +%s%N)
for _ in 1 2 3 4 5; do "$machine" cat "$root/examples/sample.tar" >/dev/null; done
t2=$(date +%s%N)
echo "info arcvol.sh cat of the sample: $(((t1 - t0) / 5000000)) ms a run; the machine alone $(((t2 - t1) / 5000000)) ms"

exit $failed
