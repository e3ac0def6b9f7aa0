#!/usr/bin/env bash
# Installs the pinned MCP client when node_modules is missing or does not match
# package-lock.json, then runs the interoperability tests against the server in
# TESSGATE_BIN_DIR.
set -euo pipefail
cd "$(dirname "$0")"

if [[ -z "${TESSGATE_BIN_DIR:-}" ]]; then
  echo "interop: TESSGATE_BIN_DIR must name the directory of the built tessgate" >&2
  exit 1
fi
for tool in node npm; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "interop: '$tool' not found; install nodejs and npm (scripts/deps.sh does)" >&2
    exit 1
  fi
done

# npm records what it installed in node_modules/.package-lock.json: the same
# package entries as package-lock.json, less the project's own.
installed_matches_lock() {
  [[ -f node_modules/.package-lock.json ]] || return 1
  node -e '
    const fs = require("node:fs");
    const wanted = JSON.parse(fs.readFileSync("package-lock.json", "utf8")).packages;
    const have = JSON.parse(fs.readFileSync("node_modules/.package-lock.json", "utf8")).packages;
    delete wanted[""];
    process.exit(JSON.stringify(wanted) === JSON.stringify(have) ? 0 : 1);
  '
}

if ! installed_matches_lock; then
  echo "interop: installing the MCP client (npm ci)" >&2
  if ! npm ci --no-audit --no-fund; then
    echo "interop: npm ci failed; the test needs the npm registry" >&2
    exit 1
  fi
fi

exec node --test interop.test.js
