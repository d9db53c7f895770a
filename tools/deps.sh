#!/usr/bin/env bash
# Installs what building, running and testing need and a fresh machine lacks.
# As root the missing Debian packages are installed; otherwise the exact list
# is printed and the command stops.
set -euo pipefail

# The fuzz build's clang, its sanitizer and libFuzzer runtimes, and the
# llvm-symbolizer-19 those runtimes call to put names and lines in a stack.
# The ssh pair lets the many-pages test run the README's --sshlogin line
# against private sshd on loopback. lintian checks the Debian package; the
# Slurm pair lets the cluster test run the README's job array on a one-node
# cluster of its own on loopback.
packages=(cmake ninja-build g++ make libssl-dev libssl3 openssl ca-certificates
          libgtest-dev libgmock-dev libbenchmark-dev python3 nginx-light util-linux
          clang-19 libclang-rt-19-dev llvm-19 clang-format dpkg-dev file parallel
          openssh-server openssh-client lintian slurm-wlm munge)
# The arm64 stage of the test command: the cross compiler, qemu's user mode
# to run what it builds, and the arm64 builds of the libraries the product
# and its unit tests use, installed beside this machine's own; the arm64 C++
# library lets the package's dependency scan read a cross-built program.
packages+=(g++-aarch64-linux-gnu qemu-user libssl-dev:arm64 libgtest-dev:arm64
           libgmock-dev:arm64 libstdc++6:arm64)
[ "${1:-}" = "--run-only" ] && packages=(cmake ninja-build g++ make libssl-dev libssl3 ca-certificates)

# Packages of another architecture install only once dpkg knows it.
add_arm64=false
if [[ " ${packages[*]} " == *":arm64 "* ]] &&
   ! dpkg --print-foreign-architectures | grep -qx arm64; then
  add_arm64=true
fi

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [ "$status" = "install ok installed" ] || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  # Packages such as nginx, munge and slurm start a system service when
  # installed; the tests start their own daemons, so keep the package
  # scripts from starting any.
  policy=/usr/sbin/policy-rc.d
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' > "$policy" && chmod +x "$policy"
    trap 'rm -f "$policy"' EXIT
  fi
  if $add_arm64; then dpkg --add-architecture arm64; fi
  apt-get update -qq >/dev/null
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
else
  echo "missing packages; as root (or with sudo in front), install them with:" >&2
  if $add_arm64; then echo "  dpkg --add-architecture arm64 && apt-get update" >&2; fi
  echo "  apt-get install ${missing[*]}" >&2
  exit 1
fi
