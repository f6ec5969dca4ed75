#!/usr/bin/env bash
# Installs every Debian package the build, the tools and the tests need.
# Idempotent: packages already present are not fetched again.
set -euo pipefail

packages=(
  build-essential cmake ninja-build make
  clang lld llvm
  libgtest-dev libgmock-dev libbenchmark-dev
  libcli11-dev
  python3 python3-pyftpdlib proftpd-core curl
  qemu-system-x86 ovmf mtools
  acpica-tools libjpeg-turbo-progs
  valgrind
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages (${missing[*]}); run this script as root" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
