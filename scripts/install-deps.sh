#!/usr/bin/env bash
# Installs the build tools and libraries the project uses, from Debian's packages, and the
# front end's packages from the npm registry (`npm ci`, pinned by frontend/package-lock.json).
# Idempotent: runs apt-get only when a package is missing, and npm only when the lock file
# changed since the last install.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev libcurl4-openssl-dev libcpp-httplib-dev libsqlite3-dev
  libpcre2-dev libyaml-cpp-dev libtomlplusplus-dev libpugixml-dev libzip-dev
  libcmark-gfm-dev libcmark-gfm-extensions-dev libpoppler-cpp-dev libstb-dev
  libbrotli-dev libssl-dev libsodium-dev libcli11-dev libboost1.81-dev
  xdg-utils chromium
)
# The front end's build runs npm; its Node.js comes from the lock file itself.
if ! command -v npm >/dev/null 2>&1; then
  packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  if [ "$(id -u)" -eq 0 ]; then
    sudo_cmd=()
  elif command -v sudo >/dev/null 2>&1; then
    sudo_cmd=(sudo)
  else
    echo "install-deps: missing packages (${missing[*]}) and neither root nor sudo" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Front end: a clean install from the lock file, skipped while node_modules matches it.
frontend="$(cd "$(dirname "$0")/.." && pwd)/frontend"
stamp="$frontend/node_modules/.halvet-lock.sha256"
want="$(sha256sum "$frontend/package-lock.json" | cut -d' ' -f1)"
if [ "$(cat "$stamp" 2>/dev/null)" != "$want" ] || [ ! -e "$frontend/node_modules/.package-lock.json" ]; then
  echo "install-deps: npm ci in frontend/"
  (cd "$frontend" && npm ci --no-audit --no-fund --loglevel=error)
  echo "$want" >"$stamp"
fi

# The real MCP servers the tests start offline over stdio: a clean install from
# tests/mcp/package-lock.json into tests/mcp/node_modules, skipped while it matches the lock.
mcp_peers="$(cd "$(dirname "$0")/.." && pwd)/tests/mcp"
stamp="$mcp_peers/node_modules/.halvet-lock.sha256"
want="$(sha256sum "$mcp_peers/package-lock.json" | cut -d' ' -f1)"
if [ "$(cat "$stamp" 2>/dev/null)" != "$want" ] || [ ! -e "$mcp_peers/node_modules/.package-lock.json" ]; then
  echo "install-deps: npm ci in tests/mcp/"
  (cd "$mcp_peers" && npm ci --no-audit --no-fund --loglevel=error)
  echo "$want" >"$stamp"
fi
