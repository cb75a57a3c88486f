# Sourced by the script tests that run the machine, with their arguments: the machine kind from
# the third (emulated unless it says native), what bounds every run on that machine, and a skip
# (77, with the reason) where the host cannot run the native one.
machine_kind=${3:-emulated}
case $machine_kind in
  emulated) bound=(--budget 20000000) ;;
  native)
    bound=(--time-limit 20)
    if ! why=$("$2/sim/machine" check-native 2>&1); then
      echo "skipped: no native machine here: $why"
      exit 77
    fi ;;
  *) echo "unknown machine kind $machine_kind"; exit 2 ;;
esac
on=(--machine "$machine_kind")
