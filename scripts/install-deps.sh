#!/usr/bin/env bash
# Installs the build tools and libraries the project uses, from Debian's packages, and the
# npm packages of the front end and of the MCP test peers (`npm ci`, pinned by the lock files
# frontend/package-lock.json and tests/mcp/package-lock.json).
# Idempotent: runs apt-get only when a package is missing, and npm only when the lock file
# changed since the last install. `--program` (scripts/run.sh) installs only what building and
# running the program needs: no test or benchmark libraries, no Chromium, no MCP test peers.
set -euo pipefail
program_only=false
if [ "${1:-}" = "--program" ]; then
  program_only=true
fi

packages=(
  build-essential cmake ninja-build ccache pkg-config git lld
  nlohmann-json3-dev libcurl4-openssl-dev libsqlite3-dev
  libpcre2-dev libyaml-cpp-dev libpugixml-dev libzip-dev libfreexl-dev libqpdf-dev poppler-utils
  libcmark-gfm-dev libcmark-gfm-extensions-dev libpoppler-cpp-dev libunistring-dev
  libpng-dev libjpeg62-turbo-dev libgif-dev libwebp-dev
  libbrotli-dev zlib1g-dev libssl-dev libsodium-dev libcli11-dev libboost1.81-dev
  # Time zones by name for the wake-up entries (cron reads them in the machine's zone).
  libhowardhinnant-date-dev
  # The keyring's header: libsecret itself is loaded at run time, where the desktop has it.
  libsecret-1-dev
  xdg-utils
  # The managed Python runtime: the interpreter it installs from and the bundled package
  # tool's pip.
  python3 python3-venv python3-pip-whl
  # The office document runtime: the modules its builders import, and poppler's pdftoppm
  # for page previews.
  python3-docx python3-openpyxl python3-xlsxwriter python3-lxml
  # Fonts of exported documents and previews: the body font and Chinese and Japanese glyphs.
  fonts-dejavu-core fonts-noto-cjk
)
# What only the tests and benchmarks need: GoogleTest, Google Benchmark, cpp-httplib's loopback
# peers, stb's picture fixtures, Chromium and its headless shell, which
# the page checks drive (the same pages for less CPU), a private session bus with
# GNOME Keyring for the keyring's test, and valgrind, which traces the run that
# scripts/code-order.sh turns into the release link's code order.
if [ "$program_only" = false ]; then
  packages+=(libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev libstb-dev chromium chromium-headless-shell dbus-daemon gnome-keyring valgrind)
fi
# LibreOffice without its desktop parts renders office files to PDF. Skipped where the full
# packages, which conflict with these, are installed.
if ! dpkg-query -W -f='${Status}' libreoffice-writer 2>/dev/null | grep -q "install ok installed"; then
  packages+=(libreoffice-writer-nogui libreoffice-calc-nogui libreoffice-impress-nogui)
fi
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

packages_start=$SECONDS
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

echo "phase packages: $((SECONDS - packages_start)) s" >&2

# npm packages: a clean install from each lock file, skipped while node_modules matches it.
# frontend/: the pages' build and tests; tests/mcp/: the MCP servers and the conformance
# runner that the tests start offline.
root="$(cd "$(dirname "$0")/.." && pwd)"
npm_ci_if_changed() {
  local dir="$1"
  local stamp="$dir/node_modules/.halvet-lock.sha256"
  local want
  want="$(sha256sum "$dir/package-lock.json" | cut -d' ' -f1)"
  if [ "$(cat "$stamp" 2>/dev/null)" != "$want" ] || [ ! -e "$dir/node_modules/.package-lock.json" ]; then
    echo "install-deps: npm ci in ${dir#"$root"/}/"
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
    echo "$want" >"$stamp"
  fi
}
npm_start=$SECONDS
npm_ci_if_changed "$root/frontend"
if [ "$program_only" = false ]; then
  npm_ci_if_changed "$root/tests/mcp"
fi
echo "phase npm: $((SECONDS - npm_start)) s" >&2
