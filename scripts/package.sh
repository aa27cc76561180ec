#!/usr/bin/env bash
# Builds the SDK archives into dist/:
#   ZavAPI-<version>-win64.zip           include/, lib/ (ZavAPI.lib for MSVC, libZavAPI.dll.a
#                                        for MinGW, lib/cmake/ZavAPI/), bin/ (ZavAPI.dll,
#                                        zavimage.exe, libewf-2.dll), python/ (the package with
#                                        ZavAPI.dll in it), examples/read_range.c, README.md
#                                        (docs/Windows-SDK.md), API.md, LICENSE.txt, licenses/
#                                        (the terms of the code linked into the DLLs and
#                                        zavimage.exe) and source/libewf/ (libewf's source)
#   ZavAPI-<version>-linux-x86_64.tar.gz the installed Linux tree (include/, lib/libZavAPI.so*,
#                                        lib/pkgconfig, lib/cmake, bin/zavimage, bin/zavsim),
#                                        python/ (with libZavAPI.so.<interface> in it),
#                                        examples/, README.md (docs/Linux-SDK.md), API.md,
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

# The docs that `cmake --install` puts in share/doc/ZavAPI go to the archive's top.
lift_docs() {
  local top=$1
  mv "$top/share/doc/ZavAPI/"* "$top/"
  rm -rf "$top/share"
}

# The Python package, with the archive's library in its folder, where the
# package looks first: `pip install ./python` then needs nothing else.
copy_python() {
  local top=$1 library=$2 name=$3
  mkdir -p "$top/python"
  cp -r "$root/python/pyproject.toml" "$root/python/setup.py" "$root/python/README.md" \
    "$root/python/zavapi" "$top/python/"
  find "$top/python" -name __pycache__ -prune -exec rm -rf {} +
  cp -L "$library" "$top/python/zavapi/$name"
}

if want windows; then
  version=$(version_of "$windows_build")
  [[ -n $version ]] || { echo "package.sh: no ZavAPI_version.h in $windows_build/include" >&2; exit 1; }
  name=ZavAPI-$version-win64
  top=$stage/$name
  cmake --install "$windows_build" --prefix "$top" --strip >/dev/null
  lift_docs "$top"
  mv "$top/LICENSE" "$top/LICENSE.txt"
  copy_python "$top" "$top/bin/ZavAPI.dll" ZavAPI.dll
  mkdir -p "$top/licenses"
  # The DLLs carry parts of the MinGW-w64 runtime and GCC's support library
  # (winpthreads among them): their terms travel with them.
  cp /usr/share/doc/mingw-w64-x86-64-dev/copyright "$top/licenses/mingw-w64.txt"
  cp /usr/share/doc/gcc-mingw-w64-x86-64-posix-runtime/copyright "$top/licenses/gcc-runtime.txt"
  # libewf-2.dll is libewf (LGPL-3+, from third_party/libewf) with zlib in it; zavimage.exe
  # carries CLI11, nlohmann-json and cpp-httplib (MIT, from third_party/cpp-httplib).
  # libewf's source and how the DLL was built go along.
  libewf_tarball=$root/third_party/libewf/libewf_20140813.orig.tar.gz
  tar -xzf "$libewf_tarball" -O libewf-20140813/COPYING.LESSER >"$top/licenses/libewf-COPYING.LESSER.txt"
  tar -xzf "$libewf_tarball" -O libewf-20140813/COPYING >"$top/licenses/libewf-COPYING.txt"
  cp /usr/share/doc/libz-mingw-w64-dev/copyright "$top/licenses/zlib.txt"
  cp /usr/share/doc/libcli11-dev/copyright "$top/licenses/cli11.txt"
  cp /usr/share/doc/nlohmann-json3-dev/copyright "$top/licenses/nlohmann-json.txt"
  tar -xJf "$root/third_party/cpp-httplib/cpp-httplib_0.11.4+ds.orig.tar.xz" -O \
    yhirose-cpp-httplib-7992b14/LICENSE >"$top/licenses/cpp-httplib.txt"
  mkdir -p "$top/source/libewf"
  cp "$libewf_tarball" "$root/cmake/libewf.cmake" "$top/source/libewf/"
  cp "$root/third_party/libewf/WINDOWS-DLL.md" "$top/source/libewf/README.md"
  (cd "$top/source/libewf" && sha256sum "$(basename "$libewf_tarball")" >SHA256SUMS)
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
  lift_docs "$top"
  soname=$(objdump -p "$top/lib/libZavAPI.so" | awk '$1 == "SONAME" { print $2 }')
  [[ -n $soname ]] || { echo "package.sh: lib/libZavAPI.so has no soname" >&2; exit 1; }
  copy_python "$top" "$top/lib/libZavAPI.so" "$soname"
  # The tools carry CLI11 (BSD-3-Clause) and nlohmann-json (MIT), header-only: their
  # notices go with the binaries.
  mkdir -p "$top/licenses"
  cp /usr/share/doc/libcli11-dev/copyright "$top/licenses/cli11.txt"
  cp /usr/share/doc/nlohmann-json3-dev/copyright "$top/licenses/nlohmann-json.txt"
  tar -C "$stage" --owner=0 --group=0 --numeric-owner -czf "$dist/$name.tar.gz" "$name"
  echo "$dist/$name.tar.gz"
fi
