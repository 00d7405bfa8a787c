# Installs the Debian packages named, when any is missing. Sourced by the scripts.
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

# What every build needs.
QF_BUILD_PACKAGES=(cmake make g++ clang libclang-rt-14-dev libboost1.81-dev libboost-json1.81-dev
  libgtest-dev libgmock-dev libbenchmark-dev)

# Configures and builds one tree: qf_build DIR [extra cmake args...]
qf_build() {
  local dir=$1
  shift
  cmake -S "$QF_ROOT" -B "$QF_ROOT/$dir" "$@" >/dev/null
  cmake --build "$QF_ROOT/$dir" -j "$(nproc)"
}
