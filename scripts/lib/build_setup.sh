# shellcheck shell=bash
# shellcheck disable=SC2034 # its variables are for the scripts that source it
# What the scripts need to set up and build: qf_ensure_packages, the packages
# the host alone and every build need, the settings of the sanitizer trees, and qf_build.
# Sourced by the scripts and the end-to-end tests.

# Installs the Debian packages named, when any is missing.
qf_ensure_packages() {
  local missing=()
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}" >&2
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -qq >&2 || true
  "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
}

# What building the host alone needs (scripts/install-host).
QF_HOST_PACKAGES=(cmake make g++ libboost1.81-dev libboost-json1.81-dev)

# What every build needs.
QF_BUILD_PACKAGES=(cmake make g++ clang libclang-rt-14-dev libboost1.81-dev libboost-json1.81-dev
  libgtest-dev libgmock-dev libbenchmark-dev clang-format-14 shellcheck strace)

# The AddressSanitizer+UBSan tree, which also holds the fuzz targets, and how its programs run.
QF_ASAN_CONFIG=(-DCMAKE_CXX_COMPILER=clang++ -DQF_SANITIZE=address -DQF_BUILD_BENCH=OFF -DQF_BUILD_FUZZ=ON)
QF_ASAN_OPTIONS="detect_leaks=1 abort_on_error=1"
QF_UBSAN_OPTIONS="halt_on_error=1 print_stacktrace=1"

# Configures and builds one tree: qf_build DIR [extra cmake args...]
qf_build() {
  local dir=$1
  shift
  cmake -S "$QF_ROOT" -B "$QF_ROOT/$dir" "$@" >/dev/null
  cmake --build "$QF_ROOT/$dir" -j "$(nproc)"
}
