#!/usr/bin/env bash
# Runs the Chromium test: Debian's /usr/bin/chromium and playwright-core
# from the npm registry (never a downloaded browser).
set -euo pipefail
cd "$(dirname "$0")"
if [ ! -x /usr/bin/chromium ]; then
  echo "SKIP: /usr/bin/chromium is not installed"
  exit 77
fi
if [ ! -f node_modules/playwright-core/package.json ]; then
  # Two build folders may run this at once; one installs, the other waits.
  exec 9>.npm-install.lock
  flock 9
  if [ ! -f node_modules/playwright-core/package.json ]; then
    PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error
  fi
  flock -u 9
fi
exec node run.mjs "$1"
