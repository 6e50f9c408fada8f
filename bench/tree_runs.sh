#!/usr/bin/env bash
# tree_runs.sh TREE PIXFOLD_TREE [PEER_PIXFOLD_TREE]
#
# pixfold-tree on a real asset tree: the first run, an unchanged rerun, and
# the same two with --html, each with wall time and peak resident memory as
# GNU time measures them (the median of RUNS runs, default 3, each first run
# into a fresh OUT). With a peer (an older pixfold-tree, say), both run in
# the same session, alternately, and the ratios peer / ours follow.
#
#   apt-get download lincity-ng-data && dpkg -x lincity-ng-data_*.deb x
#   bench/tree_runs.sh x/usr/share/games/lincity-ng build/pixfold-tree /tmp/old/pixfold-tree
set -euo pipefail
tree=$(realpath "$1")
ours=$(realpath "$2")
peer=${3:+$(realpath "$3")}
runs=${RUNS:-3}
time_bin=$(type -P time) || { echo "tree_runs.sh: GNU time is needed (apt-get install time)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# One measurement: "seconds kB" of binary on the step.
measure() {
  local binary=$1 step=$2
  local out
  out=$work/out-$(basename "$(dirname "$binary")")
  local html=()
  case $step in
    first | first-html) rm -rf "$out" ;;
  esac
  case $step in
    *-html) html=(--html "$work/report.html") ;;
  esac
  # The rerun's OUT comes from a first run of the same binary and options.
  if [ "$step" = rerun ] || [ "$step" = rerun-html ]; then
    [ -d "$out" ] || "$binary" -q "${html[@]}" "$tree" "$out" >/dev/null 2>&1 || true
  fi
  "$time_bin" -f "%e %M" -o "$work/time" "$binary" -q "${html[@]}" "$tree" "$out" \
    >/dev/null 2>&1 || true
  tail -n 1 "$work/time"  # after "Command exited with non-zero status", when there is one
}

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

printf '%-11s %9s %9s' step "s" "MB"
[ -n "$peer" ] && printf ' %9s %9s %8s %8s' "peer s" "peer MB" "s x" "MB x"
printf '\n'
for step in first rerun first-html rerun-html; do
  : >"$work/ours" >"$work/peer"
  for _ in $(seq "$runs"); do
    measure "$ours" "$step" >>"$work/ours"
    [ -n "$peer" ] && measure "$peer" "$step" >>"$work/peer"
  done
  s=$(cut -d' ' -f1 "$work/ours" | median)
  kb=$(cut -d' ' -f2 "$work/ours" | median)
  printf '%-11s %9.2f %9.1f' "$step" "$s" "$(echo "$kb / 1000" | bc -l)"
  if [ -n "$peer" ]; then
    ps=$(cut -d' ' -f1 "$work/peer" | median)
    pkb=$(cut -d' ' -f2 "$work/peer" | median)
    printf ' %9.2f %9.1f %8.2f %8.2f' "$ps" "$(echo "$pkb / 1000" | bc -l)" \
      "$(echo "$ps / $s" | bc -l)" "$(echo "$pkb / $kb" | bc -l)"
  fi
  printf '\n'
done
