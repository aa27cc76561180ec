#!/usr/bin/env bash
# Installs the Debian 12 packages that the builds and the test scripts need.
# Only missing packages are installed, so a second run does nothing and prints nothing.
# --viewer adds the browser that renders the acquisition map to a picture;
# --bench what the benchmarks need.
set -euo pipefail

packages=(
  cmake make g++                 # native build
  googletest                     # GoogleTest sources in /usr/src/googletest, built by each preset
  libbenchmark-dev               # benchmarks in bench/
  libcli11-dev                   # command-line parsing of the tools (header-only)
  clang-14                       # linux-clang preset: the lock contracts checked by -Wthread-safety
  g++-mingw-w64-x86-64-posix     # the Windows DLL and its tests
  wine64                         # runs the Windows tests
  iproute2 util-linux            # ip and unshare: the private network namespace
  procps                         # ps and kill, for cleaning up after Wine
  python3                        # the broadcast self-check inside the namespace
  libssl-dev                     # zavimage's digests on Linux (libcrypto)
  libcli11-dev nlohmann-json3-dev  # zavimage's command line and record (header-only, both builds)
  pkg-config libewf-dev          # E01 output of the native zavimage
  libz-mingw-w64-dev             # zlib for the Windows build of libewf (third_party/libewf)
  ewf-tools                      # ewfverify and ewfinfo check the E01 files in the tests
  libclang-rt-14-dev             # the fuzz targets: libFuzzer and the sanitizer runtimes of clang-14
  llvm-14                        # llvm-symbolizer, for the fuzz targets' stack traces
)
# Only for looking at the acquisition map by hand (scripts/map_screenshot.sh).
if [[ "${1:-}" == --viewer ]]; then
  packages+=(chromium)
fi
# What scripts/bench.sh needs beyond the builds and tests.
if [[ "${1:-}" == --bench ]]; then
  packages+=(
    valgrind                     # callgrind: instructions per datagram
    nbdkit libnbd-bin            # nbdcopy over loopback, for comparison
    netcat-openbsd coreutils     # dd | nc over loopback, for comparison
  )
fi

missing=()
for p in "${packages[@]}"; do
  [[ "$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null)" == installed ]] || missing+=("$p")
done
((${#missing[@]})) || exit 0

as_root=()
if [[ "$(id -u)" != 0 ]]; then
  command -v sudo >/dev/null || { echo "install_deps.sh: need root or sudo to install: ${missing[*]}" >&2; exit 1; }
  as_root=(sudo)
fi

echo "install_deps.sh: installing ${missing[*]}"
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive \
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
