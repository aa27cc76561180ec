#!/usr/bin/env bash
# Builds the SDK archives into dist/:
#   ZavAPI-<version>-win64.zip           include/, lib/ (ZavAPI.lib for MSVC, libZavAPI.dll.a
#                                        for MinGW, lib/cmake/ZavAPI/), bin/ (ZavAPI.dll,
#                                        zavimage.exe), examples/read_range.c, README.md,
#                                        LICENSE.txt and, in licenses/, the terms of the
#                                        code linked into the DLL and zavimage.exe
#   ZavAPI-<version>-linux-x86_64.tar.gz the installed Linux tree (lib/libZavAPI.so*,
#                                        lib/pkgconfig, lib/cmake, bin/zavimage, bin/zavsim),
#                                        LICENSE and licenses/
#
#   bash scripts/package.sh [--only windows|linux] [--no-build]
#                           [--windows-build DIR] [--linux-build DIR] [--dist DIR]
#
# Without --no-build it installs what is missing and builds the presets' library and
# tools first; the tests pass --no-build with their own build folder.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

only=
build=1
windows_build=$root/build/windows
linux_build=$root/build/linux
dist=$root/dist
while (($#)); do
  case $1 in
    --only) only=$2; shift 2 ;;
    --no-build) build=0; shift ;;
    --windows-build) windows_build=$2; shift 2 ;;
    --linux-build) linux_build=$2; shift 2 ;;
    --dist) dist=$2; shift 2 ;;
    *) echo "usage: $0 [--only windows|linux] [--no-build] [--windows-build DIR] [--linux-build DIR] [--dist DIR]" >&2; exit 2 ;;
  esac
done
[[ -z $only || $only == windows || $only == linux ]] || { echo "package.sh: --only windows or linux" >&2; exit 2; }
want() { [[ -z $only || $only == "$1" ]]; }

if ((build)); then
  bash "$root/scripts/install_deps.sh"
  cd "$root"
  if want linux; then
    cmake --preset linux >/dev/null
    cmake --build --preset linux --target ZavAPI zavimage zavsim
  fi
  if want windows; then
    cmake --preset windows >/dev/null
    cmake --build --preset windows --target ZavAPI zavimage
  fi
fi

# The version as the build generated it for the header.
version_of() {
  sed -n 's/^#define ZAVAPI_VERSION_STRING "\(.*\)"$/\1/p' "$1/include/ZavAPI_version.h"
}

mkdir -p "$dist"
dist=$(cd "$dist" && pwd)
stage=$(mktemp -d "${TMPDIR:-/tmp}/zav-package.XXXXXX")
trap 'rm -rf "$stage"' EXIT

if want windows; then
  version=$(version_of "$windows_build")
  [[ -n $version ]] || { echo "package.sh: no ZavAPI_version.h in $windows_build/include" >&2; exit 1; }
  name=ZavAPI-$version-win64
  top=$stage/$name
  cmake --install "$windows_build" --prefix "$top" --strip >/dev/null
  mkdir -p "$top/examples" "$top/licenses"
  cp "$root/examples/read_range.c" "$top/examples/"
  cp "$root/docs/Windows-SDK.md" "$top/README.md"
  cp "$root/docs/API.md" "$top/API.md"
  cp "$root/LICENSE" "$top/LICENSE.txt"
  # The DLL carries parts of the MinGW-w64 runtime and GCC's support library
  # (winpthreads among them): their terms travel with it.
  cp /usr/share/doc/mingw-w64-x86-64-dev/copyright "$top/licenses/mingw-w64.txt"
  cp /usr/share/doc/gcc-mingw-w64-x86-64-posix-runtime/copyright "$top/licenses/gcc-runtime.txt"
  # zavimage.exe carries libewf (LGPL-3+, from third_party/libewf), zlib, CLI11, nlohmann-json and
  # cpp-httplib (MIT, from third_party/cpp-httplib).
  tar -xzf "$root/third_party/libewf/libewf_20140813.orig.tar.gz" -O libewf-20140813/COPYING.LESSER \
    >"$top/licenses/libewf-COPYING.LESSER.txt"
  tar -xzf "$root/third_party/libewf/libewf_20140813.orig.tar.gz" -O libewf-20140813/COPYING \
    >"$top/licenses/libewf-COPYING.txt"
  cp /usr/share/doc/libz-mingw-w64-dev/copyright "$top/licenses/zlib.txt"
  cp /usr/share/doc/libcli11-dev/copyright "$top/licenses/cli11.txt"
  cp /usr/share/doc/nlohmann-json3-dev/copyright "$top/licenses/nlohmann-json.txt"
  tar -xJf "$root/third_party/cpp-httplib/cpp-httplib_0.11.4+ds.orig.tar.xz" -O \
    yhirose-cpp-httplib-7992b14/LICENSE >"$top/licenses/cpp-httplib.txt"
  rm -f "$dist/$name.zip"
  (cd "$stage" && zip -q -r -X "$dist/$name.zip" "$name")
  echo "$dist/$name.zip"
fi

if want linux; then
  version=$(version_of "$linux_build")
  [[ -n $version ]] || { echo "package.sh: no ZavAPI_version.h in $linux_build/include" >&2; exit 1; }
  name=ZavAPI-$version-linux-x86_64
  top=$stage/$name
  cmake --install "$linux_build" --prefix "$top" --strip >/dev/null
  cp "$root/LICENSE" "$top/LICENSE"
  # The tools carry CLI11 (BSD-3-Clause) and nlohmann-json (MIT), header-only: their
  # notices go with the binaries.
  mkdir -p "$top/licenses"
  cp /usr/share/doc/libcli11-dev/copyright "$top/licenses/cli11.txt"
  cp /usr/share/doc/nlohmann-json3-dev/copyright "$top/licenses/nlohmann-json.txt"
  tar -C "$stage" --owner=0 --group=0 --numeric-owner -czf "$dist/$name.tar.gz" "$name"
  echo "$dist/$name.tar.gz"
fi
