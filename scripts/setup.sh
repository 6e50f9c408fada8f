#!/usr/bin/env bash
# Installs what the build, the tests, the fuzz targets and the benchmarks need
# (Debian packages, as root), skipping what is already there.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  zlib1g-dev libgtest-dev libbenchmark-dev
  libpng-dev libjpeg62-turbo-dev libjpeg-turbo-progs
  clang libclang-rt-dev
  libisal-dev libdeflate-dev time hyperfine
  python3
  dpkg-dev file man-db groff-base
  python3-pil  # bench/compare_unfold.sh: Pillow, the PNG writer pixfold-unfold is measured against
  python3-numpy pngcheck  # bench/table.sh: the Pillow + numpy peer of pixfold-unfold; PNG checks
  # Windows: the MinGW-w64 cross compilers (posix thread model), zlib for
  # them, GoogleTest's source to build for them, and Wine to run the result.
  mingw-w64 g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix libz-mingw-w64-dev
  googletest wine wine64
  # The browser the web reader is tested in (scripts/test-web.sh) and that
  # renders pixfold-tree's HTML report (tests/tree_process_test.py).
  chromium
)
# scripts/test-web.sh runs on node and npm: Debian's, unless a node is
# already there (a NodeSource node carries its own npm and conflicts with
# Debian's npm package).
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  packages+=(nodejs npm)
fi

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
