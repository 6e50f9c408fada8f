#!/usr/bin/env bash
# Builds what pixfold ships into dist/: the Debian package
# dist/pixfold_<version>_<arch>.deb (CPack; its dependencies found by
# dpkg-shlibdeps), and the Windows zips when scripts/windows.sh is there.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

jobs=$(nproc)
[ "$jobs" -gt 2 ] && jobs=2

# Only what the package holds is built: the programs and their manual pages.
cmake -S . -B build-package -G Ninja -DCMAKE_BUILD_TYPE=Release -DPIXFOLD_BENCH=OFF \
  -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON
cmake --build build-package -j "$jobs" --target pixfold_runtime

rm -rf build-package/cpack
cpack --config build-package/CPackConfig.cmake -B "$PWD/build-package/cpack"
mkdir -p dist
for deb in build-package/cpack/*.deb; do
  cp "$deb" dist/
  echo "dist/$(basename "$deb")"
done

# The Windows zips (dist/pixfold-win64.zip, dist/pixfold-win32.zip) come from
# the Windows cross builds' own script, once the project has it.
if [ -f scripts/windows.sh ]; then
  bash scripts/windows.sh
fi
