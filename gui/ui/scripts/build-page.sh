#!/usr/bin/env bash
# Builds the page into the given folder and checks its shape; used by the CMake build.
# Dependencies come from the lockfile and are installed again only when it changed.
set -euo pipefail
cd "$(dirname "$0")/.."
# npm ci is due when the packages are missing or older than the lockfile; scripts/run asks with
# --install-due, to say so before a build in which it runs for minutes without a word.
install_due() {
  [[ ! -f node_modules/.package-lock.json || package-lock.json -nt node_modules/.package-lock.json ]]
}
if [[ ${1:-} == --install-due ]]; then
  install_due
  exit
fi
out=${1:?usage: build-page.sh OUT_DIR | --install-due}

if install_due; then
  # Build folders of one checkout share node_modules; one install at a time.
  flock node_modules.lock npm ci --no-audit --no-fund --loglevel=error
fi
npx vite build --logLevel warn --outDir "$out" --emptyOutDir
node scripts/check-dist.mjs "$out"
