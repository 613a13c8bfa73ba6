#!/usr/bin/env bash
# Builds the page into the given folder and checks its shape; used by the CMake build.
# Dependencies come from the lockfile and are installed again only when it changed.
set -euo pipefail
out=${1:?usage: build-page.sh OUT_DIR}
cd "$(dirname "$0")/.."

if [[ ! -f node_modules/.package-lock.json || package-lock.json -nt node_modules/.package-lock.json ]]; then
  # Build folders of one checkout share node_modules; one install at a time.
  flock node_modules.lock npm ci --no-audit --no-fund --loglevel=error
fi
npx vite build --logLevel warn --outDir "$out" --emptyOutDir
node scripts/check-dist.mjs "$out"
