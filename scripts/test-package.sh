#!/usr/bin/env bash
# Checks what pixfold ships, from a finished build folder (default: build):
# - the Debian package CPack makes: its name, fields, dependencies (from
#   dpkg-shlibdeps, within the libraries the tool may need) and files (every
#   program that has a page in man/, with that page, the README, the DEP-5
#   copyright file and the changelog, whose first version is the package's);
#   lintian finds no error and no warning;
# - the package unpacked into a temporary root (dpkg -x): the installed
#   pixfold converts a generated PNG, djpeg reads the JPEG, and the stacked
#   halves hold the expected colours; the installed manual page renders
#   without warnings;
# - `cmake --install` installs exactly the package's files, and its
#   development component serves find_package(pixfold) to a small consumer,
#   which also loads every picture of two small pixfold-tree outputs
#   (folded and kept) through assets_*.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${1:-build}" && pwd)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "test-package: $*" >&2
  exit 1
}

version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
[ -n "$version" ] || fail "no CPACK_PACKAGE_VERSION in $build/CPackConfig.cmake"
arch=$(dpkg --print-architecture)

# ---- The package ----------------------------------------------------------------
cpack --config "$build/CPackConfig.cmake" -B "$work/cpack" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack failed"; }
deb="$work/cpack/pixfold_${version}_${arch}.deb"
[ -f "$deb" ] || fail "no $(basename "$deb"); cpack made: $(ls "$work/cpack")"

for field in Package:pixfold "Version:$version" "Architecture:$arch"; do
  [ "$(dpkg-deb -f "$deb" "${field%%:*}")" = "${field#*:}" ] || fail "field ${field%%:*} is not ${field#*:}"
done
depends=$(dpkg-deb -f "$deb" Depends)
echo "package: $(basename "$deb"), $(stat -c %s "$deb") bytes, Installed-Size $(dpkg-deb -f "$deb" Installed-Size) KiB"
echo "depends: $depends"
# The C and C++ runtimes, zlib, and the faster inflates that may be chosen.
allowed=" libc6 libstdc++6 libgcc-s1 zlib1g libdeflate0 libisal2 "
# "libc6 (>= 2.34), zlib1g (>= 1:1.2.0)" gives " libc6 zlib1g ".
names=" $(echo "$depends" | sed 's/([^)]*)//g; s/[,|]/ /g' | xargs) "
for name in $names; do
  [[ "$allowed" == *" $name "* ]] || fail "unexpected dependency $name"
done
for needed in libc6 zlib1g; do
  [[ "$names" == *" $needed "* ]] || fail "the dependencies miss $needed"
done

dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { sub(/^\.\//, "", $6); print $6 }' | sort >"$work/deb-files"
# Every program of the project (each has its page in man/) with its page, and
# the documents Debian asks for.
programs=$(cd man && ls -- *.1 | sed 's/\.1$//')
expected=$({
  for program in $programs; do
    echo "usr/bin/$program"
    echo "usr/share/man/man1/$program.1.gz"
  done
  printf '%s\n' usr/share/doc/pixfold/README.md usr/share/doc/pixfold/copyright \
    usr/share/doc/pixfold/changelog.gz
} | sort)
missing=$(comm -23 <(echo "$expected") "$work/deb-files")
extra=$(comm -13 <(echo "$expected") "$work/deb-files")
[ -z "$missing" ] || fail "the package lacks: $missing"
[ -z "$extra" ] || fail "the package holds more than the programs, pages and documents: $extra"
echo "programs:" $programs

# The documents, as Debian Policy 12.5 and 12.7 and DEP-5 want them.
dpkg-deb --fsys-tarfile "$deb" | tar -x -O ./usr/share/doc/pixfold/changelog.gz | gunzip >"$work/changelog"
[ "$(dpkg-parsechangelog -l "$work/changelog" -S Version)" = "$version" ] ||
  fail "the changelog's first entry is not version $version"
dpkg-deb --fsys-tarfile "$deb" | tar -x -O ./usr/share/doc/pixfold/copyright >"$work/copyright"
head -1 "$work/copyright" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
  fail "the copyright file is not machine-readable (DEP-5)"
maintainer=$(dpkg-deb -f "$deb" Maintainer)
[[ "$maintainer" =~ ^[^\<\>]+\ \<[^@\ ]+@[^@\ ]+\.[a-z]+\>$ ]] || fail "Maintainer is not 'Name <address>': $maintainer"

# lintian: no error, no warning (an override would carry its reason in
# packaging/; there is none). Its notes (I:) are shown.
status=0
lintian --fail-on error,warning --display-info "$deb" >"$work/lintian" 2>&1 || status=$?
grep -v '^running with root privileges' "$work/lintian" || true
[ "$status" -eq 0 ] || fail "lintian found errors or warnings (exit status $status)"
echo "lintian: no errors or warnings, $(grep -c '^I:' "$work/lintian" || true) notes"

# ---- Installed into a temporary root ----------------------------------------------
dpkg -x "$deb" "$work/root"
pixfold="$work/root/usr/bin/pixfold"
mkdir "$work/run"
python3 - "$work/run/quads.png" <<'PYTHON'
# A 16 x 16 RGBA PNG of four flat 8 x 8 blocks, one per JPEG block, so that
# quality 80 keeps each colour within a level or two.
import struct, sys, zlib
quads = [[(200, 100, 50, 128), (10, 200, 30, 255)], [(255, 255, 255, 0), (0, 0, 255, 64)]]
rows = b"".join(b"\0" + bytes(c for x in range(16) for c in quads[y // 8][x // 8]) for y in range(16))
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 16, 16, 8, 6, 0, 0, 0))
       + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))
open(sys.argv[1], "wb").write(png)
PYTHON

set +e
(cd "$work/run" && "$pixfold" quads.png missing.png </dev/null >"$work/stdout")
status=$?
set -e
[ "$status" -eq 1 ] || fail "pixfold with one missing file exited $status, not 1"
printf '(-------pixfold--------\n>quads.png\ncan'"'"'t open:missing.png\n' | cmp -s - "$work/stdout" ||
  fail "pixfold printed: $(cat "$work/stdout")"
[ -f "$work/run/quads_png.jpg" ] || fail "no quads_png.jpg"
[ ! -e "$work/run/missing_png.jpg" ] || fail "missing_png.jpg was written"

djpeg -pnm -outfile "$work/run/quads.ppm" "$work/run/quads_png.jpg" || fail "djpeg cannot read the JPEG"
python3 - "$work/run/quads.ppm" <<'PYTHON' || fail "the stacked picture is wrong"
# Above: the colour premultiplied by alpha, floor(A * C / 255); below: the
# alpha as grey.
import sys
data = open(sys.argv[1], "rb").read()
fields = data.split(maxsplit=4)
assert fields[0] == b"P6" and (int(fields[1]), int(fields[2])) == (16, 32), fields[:3]
pixels = fields[4]
expected = {(0, 0): (100, 50, 25), (0, 1): (10, 200, 30), (1, 0): (0, 0, 0), (1, 1): (0, 0, 64),
            (2, 0): (128,) * 3, (2, 1): (255,) * 3, (3, 0): (0,) * 3, (3, 1): (64,) * 3}
worst = 0
for y in range(32):
    for x in range(16):
        got = pixels[3 * (16 * y + x):3 * (16 * y + x) + 3]
        worst = max(worst, max(abs(g - e) for g, e in zip(got, expected[(y // 8, x // 8)])))
print(f"stacked JPEG: 16 x 32, largest difference {worst}")
sys.exit(0 if worst <= 4 else 1)
PYTHON

set +e
"$pixfold" </dev/null >"$work/usage"
status=$?
set -e
[ "$status" -eq 0 ] && [ -s "$work/usage" ] || fail "pixfold without arguments: status $status"

for page in "$work"/root/usr/share/man/man1/*.1.gz; do
  zcat "$page" | groff -man -ww -z 2>"$work/groff" && [ ! -s "$work/groff" ] ||
    fail "$(basename "$page"): groff warns: $(cat "$work/groff")"
  LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" >"$work/man" 2>"$work/man-warnings" &&
    [ ! -s "$work/man-warnings" ] || fail "$(basename "$page"): man warns: $(cat "$work/man-warnings")"
  grep -q "pixfold $version" "$work/man" || fail "$(basename "$page") does not show version $version"
done
LC_ALL=C.UTF-8 MANWIDTH=80 man -l "$work/root/usr/share/man/man1/pixfold.1.gz" >"$work/man"
grep -qF "can't open:path" "$work/man" || fail "the installed pixfold(1) does not show its messages"
for program in $programs; do  # pixfold itself keeps its fixed interface: no options
  [ "$program" = pixfold ] && continue
  [[ "$("$work/root/usr/bin/$program" --version)" == *"$version"* ]] ||
    fail "the installed $program --version does not print $version"
done
# The installed pixfold-tree folds a one-picture tree and writes its manifest.
mkdir -p "$work/tree-src" && cp "$work/run/quads.png" "$work/tree-src/"
"$work/root/usr/bin/pixfold-tree" --always --quiet "$work/tree-src" "$work/tree-out" ||
  fail "the installed pixfold-tree failed"
[ -s "$work/tree-out/quads_png.jpg" ] && grep -q '"action":"folded"' "$work/tree-out/pixfold-manifest.json" ||
  fail "the installed pixfold-tree did not fold the picture"

# ---- cmake --install ---------------------------------------------------------------
# Without PIXFOLD_INSTALL_LIBRARY a plain install is the package; with it,
# the runtime component is.
component=()
grep -q '^PIXFOLD_INSTALL_LIBRARY:BOOL=ON$' "$build/CMakeCache.txt" && component=(--component runtime)
cmake --install "$build" --prefix "$work/plain" "${component[@]}" >/dev/null
(cd "$work/plain" && find . -type f | sed 's|^\./|usr/|' | sort) >"$work/plain-files"
cmp -s "$work/plain-files" "$work/deb-files" ||
  fail "cmake --install differs from the package: $(diff "$work/plain-files" "$work/deb-files")"

cmake --install "$build" --prefix "$work/dev" --component development >/dev/null
cmake -S tests/package -B "$work/consumer" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_PREFIX_PATH="$work/dev" -DPIXFOLD_EXPECTED_VERSION="$version" >"$work/consumer.log" 2>&1 &&
  cmake --build "$work/consumer" >>"$work/consumer.log" 2>&1 ||
  { cat "$work/consumer.log"; fail "the consumer does not build against the installed library"; }
# The engine's reader over the installed pixfold-tree's output, folded and kept.
mkdir -p "$work/assets-src/sub"
cp "$work/run/quads.png" "$work/assets-src/quads.png"
cp "$work/run/quads.png" "$work/assets-src/sub/quads.png"
echo "not a picture" >"$work/assets-src/notes.txt"
"$work/root/usr/bin/pixfold-tree" --always --quiet "$work/assets-src" "$work/assets-folded" &&
  "$work/root/usr/bin/pixfold-tree" --min-saving 100 --quiet "$work/assets-src" "$work/assets-kept" ||
  fail "the installed pixfold-tree failed on the consumer's tree"
grep -q '"action":"folded"' "$work/assets-folded/pixfold-manifest.json" &&
  grep -q '"action":"kept"' "$work/assets-kept/pixfold-manifest.json" ||
  fail "the consumer's trees are not one folded and one kept"
"$work/consumer/consumer" "$work/consumer/out.jpg" "$version" "$work/assets-folded" \
  "$work/assets-kept" || fail "the consumer failed"

echo "test-package: the pixfold $version package, cmake --install and the library are as they should be"
