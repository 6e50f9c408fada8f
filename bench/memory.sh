#!/usr/bin/env bash
# memory.sh [PIXFOLD_BINARY] [PEER_BINARY]
#
# Converts the cases of the peer benchmark's corpus (bench/corpus.sh makes
# it) and prints, per case, wall time, CPU time (user +
# system) and peak resident memory of the conversion, as GNU time measures
# them: the median of RUNS runs (default 3), each in a fresh copy of the
# inputs. With PEER_BINARY (an older pixfold, say), both run in the same
# session, alternately, and the last columns give the ratios peer / pixfold.
#
#   bench/memory.sh build/pixfold
#   RUNS=5 bench/memory.sh build/pixfold /tmp/pixfold-before
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
pixfold=$(realpath "${1:-$root/build/pixfold}")
peer=${2:+$(realpath "$2")}
runs=${RUNS:-3}
time_bin=$(type -P time) || { echo "memory.sh: GNU time is needed (apt-get install time)" >&2; exit 1; }

corpus=$("$root/bench/corpus.sh")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# run BINARY CASE FILES...: one line "wall cpu peak_kb" per run
measure() {
  local binary=$1 name=$2
  shift 2
  local d=$work/$name
  rm -rf "$d"
  mkdir -p "$d"
  cp "$@" "$d/"
  (cd "$d" && "$time_bin" -f '%e %U %S %M' -o "$work/time.txt" "$binary" *.png >/dev/null) || true
  awk '{ printf "%.3f %.3f %d\n", $1, $2 + $3, $4 }' "$work/time.txt"
}

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
div() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }

printf '%-10s %9s %9s %10s' case wall_s cpu_s peak_MB
[ -n "$peer" ] && printf ' %9s %9s %10s %7s %7s' peer_wall peer_cpu peer_MB wall_x mem_x
printf '\n'
for case in sheet sprites photo1024 photo2048 photo4096; do
  case $case in
    sprites) files=("$corpus"/sprites/*.png) ;;
    *) files=("$corpus/$case.png") ;;
  esac
  : >"$work/a"
  : >"$work/b"
  for ((i = 0; i < runs; i++)); do
    measure "$pixfold" "$case" "${files[@]}" >>"$work/a"
    [ -n "$peer" ] && measure "$peer" "$case" "${files[@]}" >>"$work/b"
  done
  w=$(cut -d' ' -f1 "$work/a" | median)
  c=$(cut -d' ' -f2 "$work/a" | median)
  m=$(cut -d' ' -f3 "$work/a" | median)
  printf '%-10s %9s %9s %10.1f' "$case" "$w" "$c" "$(div "$m" 1024)"
  if [ -n "$peer" ]; then
    pw=$(cut -d' ' -f1 "$work/b" | median)
    pc=$(cut -d' ' -f2 "$work/b" | median)
    pm=$(cut -d' ' -f3 "$work/b" | median)
    printf ' %9s %9s %10.1f %7.2f %7.2f' "$pw" "$pc" "$(div "$pm" 1024)" \
      "$(div "$pw" "$w")" "$(div "$pm" "$m")"
  fi
  printf '\n'
done
