#!/usr/bin/env bash
# Installs every Debian package and the front end's npm packages that are missing.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

mapfile -t pkgs < <(grep -v '^\s*#' "$here/scripts/apt-packages.txt" | sed '/^\s*$/d')
missing=()
for p in "${pkgs[@]}"; do
  # nodejs/npm may come from elsewhere on a developer machine; the commands are what count.
  case "$p" in
    nodejs) command -v node >/dev/null 2>&1 && continue ;;
    npm) command -v npm >/dev/null 2>&1 && continue ;;
  esac
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi

if [ -f "$here/ui/package.json" ]; then
  . "$here/scripts/node-version.sh"
  found="$(node --version 2>/dev/null || true)"
  if ! node_version_supported "$found"; then
    echo "The front end's build tools need Node.js $NODE_RANGE; found ${found:-none}." >&2
    echo "Install a Node.js in that range (or configure with -DSTEMCARD_BUILD_UI=OFF for a build without the front end)." >&2
    exit 1
  fi
  # npm records an install in node_modules/.package-lock.json: install only when that is
  # missing or older than the lock file.
  stamp="$here/ui/node_modules/.package-lock.json"
  lock="$here/ui/package-lock.json"
  [ -f "$lock" ] || lock="$here/ui/package.json"
  if [ ! -f "$stamp" ] || [ "$lock" -nt "$stamp" ]; then
    (cd "$here/ui" && if [ -f package-lock.json ]; then npm ci --no-audit --no-fund; else npm install --no-audit --no-fund; fi)
    touch "$stamp"
  fi
fi
