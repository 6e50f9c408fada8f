#!/usr/bin/env bash
# million.sh PIXFOLD_TREE [N] [PEER_PIXFOLD_TREE]
#
# pixfold-tree's unchanged rerun over N small files (default 1,000,000)
# next to the floor it cannot beat: find listing and stat-ing the same tree.
# Makes the sources (bench/million_tree.py) under $SCRATCH (default /tmp),
# does a first run into OUT, then times find and the rerun alternately,
# RUNS times each (default 3), and prints the medians, the rerun / find
# ratio and the rerun's peak resident memory per entry as GNU time
# measures it. With a peer (an older pixfold-tree), it gets its own OUT
# and is timed in the same rounds. Everything made is removed at the end.
# A million files take about 8 GB of disk (4 kB blocks, SRC and OUT): check
# df first.
set -euo pipefail
ours=$(realpath "$1")
count=${2:-1000000}
peer=${3:+$(realpath "$3")}
runs=${RUNS:-3}
here=$(dirname "$(realpath "$0")")
time_bin=$(type -P time) || { echo "million.sh: GNU time is needed (apt-get install time)" >&2; exit 1; }
work=$(mktemp -d "${SCRATCH:-/tmp}/million.XXXXXX")
trap 'rm -rf "$work"' EXIT

python3 "$here/million_tree.py" "$work/src" "$count"
"$ours" -q "$work/src" "$work/out" >/dev/null 2>&1 || true
[ -n "$peer" ] && { "$peer" -q "$work/src" "$work/out-peer" >/dev/null 2>&1 || true; }
find "$work/src" -printf '%s %T@ %p\n' >/dev/null  # the same cache for everyone

# "seconds kB" of one command.
measure() {
  "$time_bin" -f "%e %M" -o "$work/time" "$@" >/dev/null 2>&1 || true
  tail -n 1 "$work/time"
}
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

: >"$work/find" >"$work/ours" >"$work/peer"
for _ in $(seq "$runs"); do
  measure find "$work/src" -printf '%s %T@ %p\n' >>"$work/find"
  measure "$ours" -q "$work/src" "$work/out" >>"$work/ours"
  [ -n "$peer" ] && measure "$peer" -q "$work/src" "$work/out-peer" >>"$work/peer"
done

find_s=$(cut -d' ' -f1 "$work/find" | median)
report() {
  local name=$1 file=$2
  local s kb
  s=$(cut -d' ' -f1 "$file" | median)
  kb=$(cut -d' ' -f2 "$file" | median)
  printf '%-6s rerun %7.2f s  %5.2f x find  %8.1f MB  %6.0f bytes/entry\n' "$name" "$s" \
    "$(echo "$s / $find_s" | bc -l)" "$(echo "$kb / 1000" | bc -l)" \
    "$(echo "$kb * 1024 / $count" | bc -l)"
}
printf '%d files; find %.2f s (median of %d)\n' "$count" "$find_s" "$runs"
report ours "$work/ours"
[ -n "$peer" ] && report peer "$work/peer"
exit 0
