#!/usr/bin/env bash
# Installs what building and testing need, from Debian 12 packages only.
#   scripts/install-deps.sh          host build, tests, LTTng tools, manual
#                                    pages (scdoc), package checks (lintian)
#   scripts/install-deps.sh armhf    also the armhf cross toolchain and libraries
#                                    (LTTng-UST and libsystemd for the armhf package,
#                                    OpenSSL for its link end)
set -euo pipefail

sudo_() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

host_pkgs=(build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev
           libgtest-dev libgmock-dev libbenchmark-dev
           liblttng-ust-dev lttng-tools babeltrace2
           libsystemd-dev systemd libssl-dev gcovr
           scdoc lintian)
cross_pkgs=(g++-arm-linux-gnueabihf qemu-user)
# libssl-dev: the link end of the stand-in, built for armhf too.
# gcovr: scripts/sim-coverage.sh.
armhf_pkgs=(libgtest-dev:armhf libgmock-dev:armhf liblttng-ust-dev:armhf libsystemd-dev:armhf libssl-dev:armhf)

missing() {
  local out=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || out+=("$p")
  done
  echo "${out[@]:-}"
}

updated=0
apt_install() {
  [ -z "$*" ] && return 0
  if [ "$updated" -eq 0 ]; then sudo_ apt-get update -qq; updated=1; fi
  sudo_ env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$@"
}

apt_install $(missing "${host_pkgs[@]}")

if [ "${1:-}" = "armhf" ]; then
  apt_install $(missing "${cross_pkgs[@]}")
  if ! dpkg --print-foreign-architectures | grep -qx armhf; then
    sudo_ dpkg --add-architecture armhf
    updated=0
  fi
  apt_install $(missing "${armhf_pkgs[@]}")
fi
