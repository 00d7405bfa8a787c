#!/usr/bin/env bash
# The end-to-end tests: scripts/install-host against a temporary HOME, then
# real browsers, headless, as clients of the host that install-host installed:
# Debian's Chromium (a test extension, driven through playwright-core) and
# Firefox ESR (test add-ons in a throwaway profile); then the Debian package,
# built, installed for every user, driven by both browsers, and purged
# (package-test.sh). Installs what it needs. Each browser's own suite runs
# twice: with the host's default window of 1, and with QF_EXT_WINDOW=8.
#
#   tests/e2e/run.sh [chromium] [firefox] [package]     (default: all three)
#
# Non-zero when any test failed. A browser that cannot be installed fails the
# run in CI (CI set); elsewhere it is reported as SKIPPED (scripts/lib/suites.sh).
#
#   QF_HOST_BIN  host binary to test (default build/qf-native-host, built if missing)
#   QF_CHROMIUM, QF_FIREFOX  a browser binary to use instead of the Debian package's
set -euo pipefail
QF_ROOT=$(cd "$(dirname "$0")/../.." && pwd)
E2E=$QF_ROOT/tests/e2e
. "$QF_ROOT/scripts/lib/build_setup.sh"
. "$QF_ROOT/scripts/lib/suites.sh"

browsers=("$@")
[ ${#browsers[@]} -gt 0 ] || browsers=(chromium firefox package)
for b in "${browsers[@]}"; do
  case $b in
    chromium | firefox | package) ;;
    *) echo "tests/e2e/run.sh: unknown suite '$b' (chromium, firefox, package)" >&2; exit 2 ;;
  esac
done

# Node.js runs the drivers and parses manifests. NodeSource's nodejs package
# carries npm itself and conflicts with Debian's npm package, so each package
# is asked for only when its command is missing.
need=()
command -v node >/dev/null 2>&1 || need+=(nodejs)
command -v npm >/dev/null 2>&1 || need+=(npm)
[ ${#need[@]} -eq 0 ] || qf_ensure_packages "${need[@]}"

failed=()

if [ -z "${QF_HOST_BIN:-}" ] && [ ! -x "$QF_ROOT/build/qf-native-host" ]; then
  qf_ensure_packages "${QF_BUILD_PACKAGES[@]}"
  qf_build build
fi
host_bin=${QF_HOST_BIN:-$QF_ROOT/build/qf-native-host}
[ -x "$host_bin" ] || { echo "no host binary at $host_bin" >&2; exit 1; }

echo "-- install-host"
QF_HOST_BIN=$host_bin "$E2E/install-host-test.sh" || failed+=(install-host)

# A browser from its Debian package, installed when missing. Bounded: a mirror
# that stops answering must not eat the whole CI run.
ensure_browser() { # PACKAGE BINARY
  # shellcheck disable=SC2016 # expanded by the inner shell
  timeout -k 10 900 bash -c '. "$1/scripts/lib/build_setup.sh" && qf_ensure_packages "$2"' _ "$QF_ROOT" "$1" &&
    [ -x "$2" ]
}

# The Chromium driver (playwright-core), from the lock file; installed again
# only when the lock file changes.
ensure_driver() {
  local stamp=$E2E/node_modules/.qf-package-lock.json
  cmp -s "$E2E/package-lock.json" "$stamp" && return 0
  (cd "$E2E" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 timeout -k 10 600 npm ci --no-audit --no-fund --loglevel=error) &&
    cp "$E2E/package-lock.json" "$stamp"
}

# The package: both browsers and the driver, as their own suites need them,
# then the test that installs the package on this machine and purges it.
run_package() {
  local b package binary
  for b in chromium firefox; do
    case $b in
      chromium) package=chromium binary=/usr/bin/chromium ;;
      firefox) package=firefox-esr binary=/usr/bin/firefox-esr ;;
    esac
    if ! ensure_browser "$package" "$binary"; then
      qf_cannot_run "package end-to-end test" "the Debian package $package could not be installed (see above)" ||
        failed+=(package)
      return
    fi
  done
  if ! ensure_driver; then
    echo "the Chromium driver could not be installed from package-lock.json" >&2
    failed+=(package)
    return
  fi
  timeout -k 15 1200 "$E2E/package-test.sh" || failed+=(package)
}

for b in "${browsers[@]}"; do
  echo "-- $b"
  if [ "$b" = package ]; then
    run_package
    continue
  fi
  case $b in
    chromium) package=chromium binary=${QF_CHROMIUM:-/usr/bin/chromium} override=${QF_CHROMIUM:-} ;;
    firefox) package=firefox-esr binary=${QF_FIREFOX:-/usr/bin/firefox-esr} override=${QF_FIREFOX:-} ;;
  esac
  if [ -n "$override" ]; then
    [ -x "$binary" ] || { echo "no browser at $binary" >&2; failed+=("$b"); continue; }
  elif ! ensure_browser "$package" "$binary"; then
    qf_cannot_run "$b end-to-end test" \
      "the Debian package $package could not be installed, or $binary is not there (see above)" || failed+=("$b")
    continue
  fi
  if [ "$b" = chromium ] && ! ensure_driver; then
    echo "the Chromium driver could not be installed from package-lock.json" >&2
    failed+=("$b")
    continue
  fi
  # Each browser with no window, then with a window of 8 (QF_EXT_WINDOW).
  for window in 1 8; do
    echo "-- $b, window $window"
    QF_E2E_WINDOW=$window QF_HOST_BIN=$host_bin timeout -k 15 300 node "$E2E/$b-test.mjs" ||
      failed+=("$b (window $window)")
  done
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "end-to-end: failed: ${failed[*]}" >&2
  exit 1
fi
