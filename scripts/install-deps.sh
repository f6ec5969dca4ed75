#!/usr/bin/env bash
# Installs every Debian package the build, the tools and the tests need.
# Idempotent: packages already present are not fetched again, and with nothing to
# install it says so in one line. The package manager's output goes to a log under
# build/; the terminal gets one line per step, and the log's tail on a failure.
set -euo pipefail

packages=(
  build-essential cmake ninja-build make
  clang lld llvm libclang-rt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libcli11-dev
  python3 python3-pyftpdlib proftpd-core curl
  qemu-system-x86 ovmf mtools socat
  acpica-tools libjpeg-turbo-progs
  liblzma-dev
  valgrind
  gdb binutils
  uefitool-cli
  chromium fonts-dejavu-core
  acpica-tools
)

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
log="$root/build/install-deps.log"

# One query for all: an unknown package prints nothing and counts as missing.
installed=" $({ dpkg-query -W -f='${Package}=${Status}\n' "${packages[@]}" 2>/dev/null || true; } |
  sed -n 's/=install ok installed$//p' | tr '\n' ' ') "
missing=()
for p in "${packages[@]}"; do
  [[ "$installed" == *" $p "* ]] || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all ${#packages[@]} packages already installed"
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages (${missing[*]}); run this script as root" >&2
  exit 1
fi

mkdir -p "$root/build"
: >"$log"
echo "install-deps: ${#missing[@]} of ${#packages[@]} packages missing (${missing[*]}); log in ${log#"$root"/}"

# Runs one step with its output in the log; on failure shows the log's tail and stops.
step() {
  local title="$1"
  shift
  printf '%s ... ' "$title"
  echo "\$ $*" >>"$log"
  local status=0
  "$@" >>"$log" 2>&1 </dev/null || status=$?
  if [ "$status" -eq 0 ]; then
    echo "done"
    return
  fi
  echo "failed (exit status $status)"
  echo "--- last 25 lines of $log ---" >&2
  tail -n 25 "$log" >&2
  exit 1
}

export DEBIAN_FRONTEND=noninteractive
step "updating package lists" apt-get update
step "installing ${#missing[@]} packages" apt-get install -y --no-install-recommends "${missing[@]}"
