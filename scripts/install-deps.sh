#!/usr/bin/env bash
# Installs the Debian packages one set of targets needs, when run as root; otherwise prints the
# command. Sets: "demo" builds and runs snxctl (a compiler, CMake, Ninja and the libraries snxctl
# links); "test" adds the test frameworks, the benchmark library, clang for the fuzzers, and
# libfuse3 with the FUSE, loop and file-system tools the kernel bridge and its tests use.
# SNX_EXTRA_PACKAGES names further packages for either.
set -euo pipefail
demo=(cmake ninja-build g++ libcli11-dev libxxhash-dev nlohmann-json3-dev)
# snxd reads an image's partition table with libblkid.
demo+=(libblkid-dev)
test=("${demo[@]}" googletest libgtest-dev libgmock-dev libbenchmark-dev util-linux
      clang-14 libclang-rt-14-dev
      fuse3 libfuse3-dev pkg-config e2fsprogs xfsprogs)
case ${1:-} in
  demo) packages=("${demo[@]}") ;;
  test) packages=("${test[@]}") ;;
  *) echo "usage: $0 demo|test" >&2; exit 2 ;;
esac
packages+=(${SNX_EXTRA_PACKAGES:-})
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -eq 0 ]; then
  echo "installing: ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}" >/dev/null
else
  echo "missing packages; run as root: apt-get install -y ${missing[*]}" >&2
  exit 1
fi
