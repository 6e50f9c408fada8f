#!/usr/bin/env bash
# Checks that every tracked C and C++ source is formatted as the repository's
# .clang-format says, with clang-format 14 (other versions format some
# constructs differently, so the version is pinned). Lists each file that
# differs and exits 1 if any does; changes nothing.
#
#   scripts/check-format.sh
#
# To format a file: clang-format-14 -i FILE
set -euo pipefail
cd "$(dirname "$0")/.."

format=${CLANG_FORMAT:-clang-format-14}
command -v "$format" > /dev/null || {
  echo "check-format: no $format (scripts/setup.sh installs it)" >&2
  exit 2
}

mapfile -d '' files < <(git ls-files -z -- '*.c' '*.cc' '*.cpp' '*.cxx' '*.h' '*.hh' '*.hpp')
# Many files per clang-format run; each violation is reported as
# "FILE:LINE:COLUMN: error: code should be clang-formatted".
report=$(mktemp)
trap 'rm -f "$report"' EXIT
status=0
printf '%s\0' "${files[@]}" |
  xargs -0 -n 64 "$format" --style=file --dry-run -Werror > "$report" 2>&1 || status=$?
mapfile -t offenders < <(
  sed -n 's/^\(.*\):[0-9]*:[0-9]*: error: code should be clang-formatted.*/\1/p' "$report" | sort -u
)
# A failure that names no file (clang-format could not run, or could not
# read .clang-format) must not pass as "formatted".
if [ "$status" -ne 0 ] && [ ${#offenders[@]} -eq 0 ]; then
  echo "check-format: $format failed:" >&2
  cat "$report" >&2
  exit 2
fi

if [ ${#offenders[@]} -gt 0 ]; then
  echo "check-format: ${#offenders[@]} of ${#files[@]} files are not formatted ($format -i FILE fixes one):" >&2
  printf '  %s\n' "${offenders[@]}" >&2
  exit 1
fi
echo "check-format: ${#files[@]} files formatted"
