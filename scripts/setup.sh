#!/usr/bin/env bash
# Installs Debian packages (as root, or through sudo), skipping what is
# already there:
#   scripts/setup.sh build   what building and running the programs needs
#                            (scripts/example.sh)
#   scripts/setup.sh [test]  that and what the tests, the fuzz targets, the
#                            benchmarks and the packaging need (scripts/test.sh)
set -euo pipefail

# The build: compiler, CMake and Ninja, zlib, ISA-L (the fast inflate) and
# libdeflate (the strong deflate of optimised PNGs).
build_packages=(
  g++ cmake ninja-build zlib1g-dev libisal-dev libdeflate-dev
)

# The tests and everything else.
packages=(
  build-essential pkg-config
  libgtest-dev libbenchmark-dev
  libpng-dev libjpeg62-turbo-dev libjpeg-turbo-progs
  clang libclang-rt-dev
  clang-format-14  # scripts/check-format.sh: the version the tree is formatted with
  time hyperfine
  python3
  valgrind  # pixfold-tree's process tests under memcheck (tests/CMakeLists.txt)
  dpkg-dev file man-db groff-base
  python3-pil  # bench/compare_unfold.sh: Pillow, the PNG writer pixfold-unfold is measured against
  python3-numpy pngcheck  # bench/table.sh: the Pillow + numpy peer of pixfold-unfold; PNG checks
  # Windows: the MinGW-w64 cross compilers (posix thread model), zlib for
  # them, GoogleTest's source to build for them, and Wine to run the result;
  # curl fetches libdeflate's source (scripts/libdeflate-source.sh).
  mingw-w64 g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix libz-mingw-w64-dev curl
  googletest wine wine64
  # The README's recipe for several machines (pixfold-tree --shard, GNU
  # parallel), run against an sshd on 127.0.0.1
  # (tests/recipes_test.py).
  openssh-server openssh-client parallel rsync
  # The Debian package's conventions (scripts/test-package.sh).
  lintian
  # The 32-bit x86 build, run under qemu (scripts/test-i386.sh).
  gcc-multilib g++-multilib zlib1g-dev:i386 qemu-user-static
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

case "${1:-test}" in
  build) packages=("${build_packages[@]}") ;;
  test) packages=("${build_packages[@]}" "${packages[@]}") ;;
  *)
    echo "usage: scripts/setup.sh [build|test]" >&2
    exit 2
    ;;
esac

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
  # Packages of another architecture (zlib1g-dev:i386) need it added first.
  for package in "${missing[@]}"; do
    if [[ "$package" == *:* ]] && ! dpkg --print-foreign-architectures | grep -qx "${package#*:}"; then
      $sudo dpkg --add-architecture "${package#*:}"
    fi
  done
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
