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

# The Windows build: Debian's cross compiler (its posix-threads flavour), wine
# to run the .exe and its tests, and wixl (with msitools) for the installer package.
QF_WINDOWS_PACKAGES=(g++-mingw-w64-x86-64-posix wine64 wine msitools wixl zip unzip)
QF_WINDOWS_CONFIG=(-DCMAKE_TOOLCHAIN_FILE="$QF_ROOT/cmake/mingw-w64-x86_64.cmake" -DQF_BUILD_BENCH=OFF)

# Starts the Windows tree's persistent wineserver and the prefix's services
# before tests run there at once: a server or prefix started by the first of
# many tests made that test's first connect miss its 3 s.
qf_warm_wine() {
  "$QF_ROOT/$1/wine-run" wineboot >/dev/null 2>&1
}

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
