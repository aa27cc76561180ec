#!/usr/bin/env bash
# Installs the Debian 12 packages that the builds and the test scripts need.
# Only missing packages are installed, so a second run does nothing and prints nothing.
#
#   install_deps.sh            everything: the builds of every preset, the tests, package.sh
#   install_deps.sh --demo     only what scripts/demo.sh needs (the native build), so the
#                              first command stays quick
#   --viewer (with either)     adds the browser that renders the acquisition map to a picture
#   --bench (with either)      adds what scripts/bench.sh needs beyond the builds and tests
set -euo pipefail

# The demo: the native library and tools, run in the private network.
demo_packages=(
  cmake make g++                 # native build
  pkg-config libewf-dev          # E01 output of the native zavimage
  zlib1g-dev                     # the audit log of the native zavimage is a gzip stream
  libcli11-dev nlohmann-json3-dev  # the tools' command lines and zavimage's record (header-only)
  libssl-dev                     # zavimage's digests on Linux (libcrypto)
  libcpp-httplib-dev             # zavimage serve's HTTP server (the native build)
  iproute2 util-linux            # ip and unshare: the private network namespace
  procps                         # ps and kill, for cleaning up
  python3                        # the broadcast self-check inside the namespace
)
# Everything else that scripts/test.sh and scripts/package.sh use.
test_packages=(
  googletest                     # GoogleTest sources in /usr/src/googletest, built by each preset
  libbenchmark-dev               # benchmarks in bench/
  clang-14                       # linux-clang preset: the lock contracts checked by -Wthread-safety
  g++-mingw-w64-x86-64-posix     # the Windows DLL and its tests
  wine64                         # runs the Windows tests
  libz-mingw-w64-dev             # zlib for the Windows build of libewf (third_party/libewf) and the audit log
  ewf-tools                      # ewfverify and ewfinfo check the E01 files in the tests
  libclang-rt-14-dev             # the fuzz targets: libFuzzer and the sanitizer runtimes of clang-14
  llvm-14                        # llvm-symbolizer, for the fuzz targets' stack traces
  llvm                           # llvm-dlltool (MSVC import libraries), llvm-nm, llvm-readobj
  lld clang                      # lld-link and clang for the MSVC-target host test
  python3-pytest                 # the Python package's tests
  mypy                           # the Python package checked as a host that uses it would: mypy --strict
  python3-venv python3-setuptools python3-wheel  # pip install of the Python package, offline, in a fresh venv
  zip unzip                      # the Windows SDK archive and its test
  patch                          # Debian's patch to cpp-httplib, for the Windows zavimage serve
  chromium chromium-driver python3-selenium  # zavimage serve's page tested in a real browser
  poppler-utils                  # pdftotext reads back zavimage's report as Chromium prints it
  nbdkit nbdkit-plugin-dev       # the NBD export of a unit (tools/nbdkit-zav) and its tests
  libnbd-bin python3-libnbd      # nbdcopy, nbdinfo, nbdfuse and Python's nbd module read the export
  vde2                           # wirefilter: the export's test through a lossy link
  fuse3 sleuthkit qemu-utils fdisk mtools  # tools/nbdkit-zav/triage_demo.sh: nbdfuse, mmls/fls, qemu-img, sfdisk
)

demo=0 viewer=0 bench=0
for a in "$@"; do
  case $a in
    --demo) demo=1 ;;
    --viewer) viewer=1 ;;
    --bench) bench=1 ;;
    *) echo "usage: $0 [--demo] [--viewer] [--bench]" >&2; exit 2 ;;
  esac
done
packages=("${demo_packages[@]}")
((demo)) || packages+=("${test_packages[@]}")
# Only for looking at the acquisition map by hand (scripts/map_screenshot.sh).
if ((viewer)); then packages+=(chromium); fi
# What scripts/bench.sh needs beyond the builds and tests.
if ((bench)); then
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
