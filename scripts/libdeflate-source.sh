#!/usr/bin/env bash
# Prints the folder of libdeflate 1.14's unpacked source, fetched once from
# Debian (the release of the Linux build's libdeflate-dev) and checked
# before use, for the builds that compile it in (cmake/PixfoldLibdeflate.cmake):
# the Windows programs, which have no libdeflate package, and the 32-bit
# Linux programs, so that every build writes the same optimised PNGs. The
# tarball and the source are kept in a cache outside the tree.
set -euo pipefail
libdeflate_url=http://deb.debian.org/debian/pool/main/libd/libdeflate/libdeflate_1.14.orig.tar.gz
libdeflate_sha256=89e7df898c37c3427b0f39aadcf733731321a278771d20fc553f92da8d4808ac
cache=${PIXFOLD_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/pixfold}
tarball=$cache/libdeflate_1.14.orig.tar.gz
source=$cache/libdeflate-1.14
mkdir -p "$cache"
if [ ! -f "$tarball" ]; then
  curl -fsSL --retry 3 -o "$tarball.part" "$libdeflate_url"
  mv "$tarball.part" "$tarball"
fi
if ! echo "$libdeflate_sha256  $tarball" | sha256sum --check --quiet -; then
  echo "$tarball: not the expected libdeflate 1.14 tarball (sha256 $libdeflate_sha256);" \
    "removed, run again to download it anew" >&2
  rm -f "$tarball"
  exit 1
fi
if [ ! -f "$source/libdeflate.h" ]; then
  # Unpacked beside, then renamed, so an interrupted unpack is never used.
  rm -rf "$source.part"
  mkdir "$source.part"
  tar -xzf "$tarball" -C "$source.part" --strip-components=1
  rm -rf "$source"
  mv "$source.part" "$source"
fi
echo "$source"
