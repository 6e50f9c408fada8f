#!/usr/bin/env bash
# The browser stage: pixfold-web (web/) in Debian's Chromium, driven by
# puppeteer-core. Folds generated pictures with BUILD/pixfold, rebuilds them
# with BUILD/pixfold-unfold and decodes them with djpeg as the oracles, makes
# output trees with BUILD/pixfold-tree, then runs web/test/browser.test.mjs
# against them (the README's examples included, on the packed package).
#   scripts/test-web.sh [BUILD]     (default: build)
# PIXFOLD_CHROMIUM overrides the browser (default: chromium on PATH).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}

# Pillow is Debian's python3-pil; a python3 earlier on PATH (pyenv and the
# like) may not have it, Debian's own python3 does.
python=python3
if ! "$python" -c 'import PIL' 2>/dev/null; then python=/usr/bin/python3; fi

# The package's version is the project's one version.
project_version=$(sed -n 's/^project(pixfold VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
web_version=$(node -p 'require("./web/package.json").version')
if [ "$project_version" != "$web_version" ]; then
  echo "web/package.json has version $web_version, CMakeLists.txt $project_version" >&2
  exit 1
fi

fixtures="$(cd "$build" && pwd)/web-fixtures"
rm -rf "$fixtures"
"$python" web/test/make_fixtures.py "$fixtures" "$build/pixfold" "$build/pixfold-unfold" examples/sprite.png

# npm pack gives an installable package of the module, its declarations and
# the adapters, and nothing of the tests or the demo: packed, installed into
# an empty project and imported by name.
pack="$fixtures/pack"
mkdir -p "$pack"
(cd web && npm pack --pack-destination "$pack" --silent >/dev/null)
packed=$(tar -tzf "$pack"/pixfold-web-*.tgz | sed 's|^package/||' | sort | tr '\n' ' ')
expected="README.md adapters/pixi.d.ts adapters/pixi.js adapters/three.d.ts adapters/three.js package.json pixfold.d.ts pixfold.js "
if [ "$packed" != "$expected" ]; then
  echo "npm pack in web/ holds: $packed; expected: $expected" >&2
  exit 1
fi
(cd "$pack" && echo '{"private": true}' >package.json &&
  npm install --offline --no-audit --no-fund --loglevel=error ./pixfold-web-*.tgz &&
  node --input-type=module -e '
    import * as web from "pixfold-web";
    const names = Object.keys(web).sort().join(" ");
    if (names !== "decodeStacked loadManifest loadStackedTexture unfoldToImageData") throw new Error(names);')

cd web/test
# The pinned engines and puppeteer-core; never a browser of its own.
PUPPETEER_SKIP_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error
# The TypeScript declarations, against the engines' own types.
npx --no-install tsc -p tsconfig.json
PIXFOLD_WEB_FIXTURES="$fixtures" node --test browser.test.mjs
