#!/usr/bin/env bash
# shards.sh PIXFOLD_TREE [N] [K]
#
# One machine against K parts and a merge, on N small sources (made by
# bench/million_tree.py; N defaults to 1,000,000, K to 3): the first run of
# the whole tree into one OUT; each part's first run (--shard k/K) into a
# folder of its own, one after another, as K machines would run them side
# by side; --merge of the parts into a new OUT; the same merge again once
# OUT holds them (nothing left to copy: the checks alone). Each step with
# its wall time and peak resident memory as GNU time measures them, and
# whether the merged OUT is byte for byte the one-machine OUT, manifest
# included. Everything made is removed at the end; a million sources take
# about 16 GB of disk here (SRC, the one-machine OUT, the parts and the
# merged OUT): check df first.
set -euo pipefail
ours=$(realpath "$1")
count=${2:-1000000}
parts=${3:-3}
here=$(dirname "$(realpath "$0")")
time_bin=$(type -P time) || { echo "shards.sh: GNU time is needed (apt-get install time)" >&2; exit 1; }
work=$(mktemp -d "${SCRATCH:-/tmp}/shards.XXXXXX")
trap 'rm -rf "$work"' EXIT

python3 "$here/million_tree.py" "$work/src" "$count"
find "$work/src" -printf '%s %T@ %p\n' >/dev/null  # the same cache for every step

# Runs the command under GNU time; prints "seconds kB status".
measure() {
  local status=0
  "$time_bin" -f "%e %M" -o "$work/time" "$@" >/dev/null 2>"$work/err" || status=$?
  echo "$(tail -n 1 "$work/time") $status"
}
row() {  # name "seconds kB status"
  local s kb status
  read -r s kb status <<<"$2"
  printf '%-16s %8.2f s %9.1f MB %7.0f bytes/entry  exit %d\n' "$1" "$s" \
    "$(echo "$kb / 1000" | bc -l)" "$(echo "$kb * 1024 / $count" | bc -l)" "$status"
}

printf '%d sources, %d parts\n' "$count" "$parts"
row "one machine" "$(measure "$ours" -q "$work/src" "$work/one")"
longest=0
names=()
for k in $(seq 1 "$parts"); do
  result=$(measure "$ours" -q --shard "$k/$parts" "$work/src" "$work/part$k")
  row "part $k/$parts" "$result"
  s=${result%% *}
  longest=$(echo "if ($s > $longest) $s else $longest" | bc -l)
  names+=("$work/part$k")
done
printf '%-16s %8.2f s  (the parts side by side, before the merge)\n' "longest part" "$longest"
row "merge" "$(measure "$ours" -q --merge "$work/merged" "${names[@]}")"
row "merge again" "$(measure "$ours" -q --merge "$work/merged" "${names[@]}")"
if diff -r -q "$work/one" "$work/merged" >/dev/null; then
  echo "merged OUT: byte for byte the one-machine OUT"
else
  echo "merged OUT: differs from the one-machine OUT"
fi
