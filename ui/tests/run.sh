#!/usr/bin/env bash
# Runs the page tests in headless Chromium; installs the test's npm packages first when missing.
set -euo pipefail
cd "$(dirname "$0")"
if [ ! -d node_modules/playwright-core ]; then
  if [ -f package-lock.json ]; then npm ci --no-audit --no-fund --loglevel=error; else npm install --no-audit --no-fund --loglevel=error; fi
fi
exec node --test --test-concurrency=4 --test-reporter=spec start.test.mjs network.test.mjs dialogs.test.mjs look.test.mjs
