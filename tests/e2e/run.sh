#!/usr/bin/env bash
# The end-to-end tests: scripts/install-host into a temporary HOME, then
# Debian's Chromium, headless, with a test extension talking to a scripted
# companion server through the installed host. Installs what it needs.
# Exit 0 when everything passed, or when Chromium cannot be installed here (the
# browser test is then reported as SKIPPED); non-zero on any other failure.
#
#   QF_HOST_BIN  host binary to test (default build/qf-native-host, built if missing)
set -euo pipefail
QF_ROOT=$(cd "$(dirname "$0")/../.." && pwd)
E2E=$QF_ROOT/tests/e2e
. "$QF_ROOT/scripts/lib/packages.sh"

# Node.js runs the driver and parses manifests. NodeSource's nodejs package
# carries npm itself and conflicts with Debian's npm package, so each package
# is asked for only when its command is missing.
need=()
command -v node >/dev/null 2>&1 || need+=(nodejs)
command -v npm >/dev/null 2>&1 || need+=(npm)
[ ${#need[@]} -eq 0 ] || qf_ensure_packages "${need[@]}"

echo "-- install-host"
"$E2E/install-host-test.sh"

echo "-- browser"
if [ -z "${QF_HOST_BIN:-}" ] && [ ! -x "$QF_ROOT/build/qf-native-host" ]; then
  qf_ensure_packages "${QF_BUILD_PACKAGES[@]}"
  qf_build build
fi
host_bin=${QF_HOST_BIN:-$QF_ROOT/build/qf-native-host}
[ -x "$host_bin" ] || { echo "no host binary at $host_bin" >&2; exit 1; }

skip() {
  echo "SKIPPED: browser end-to-end test: $*"
  exit 0
}
# Bounded: a mirror that stops answering must not eat the whole CI run.
# shellcheck disable=SC2016 # expanded by the inner shell
if ! timeout -k 10 900 bash -c '. "$1/scripts/lib/packages.sh" && qf_ensure_packages chromium' _ "$QF_ROOT"; then
  skip "the Debian package chromium could not be installed (apt-get failed or took over 15 min; see above)"
fi
[ -x /usr/bin/chromium ] || skip "the chromium package is installed but /usr/bin/chromium is not there"

# The driver, from the lock file; done again only when the lock file changes.
stamp=$E2E/node_modules/.qf-package-lock.json
if ! cmp -s "$E2E/package-lock.json" "$stamp"; then
  (cd "$E2E" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 timeout -k 10 600 npm ci --no-audit --no-fund --loglevel=error)
  cp "$E2E/package-lock.json" "$stamp"
fi

QF_HOST_BIN=$host_bin timeout -k 15 240 node "$E2E/browser-test.mjs"
