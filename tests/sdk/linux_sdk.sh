#!/usr/bin/env bash
# The Linux SDK as a host developer takes it: the tarball that
# scripts/package.sh makes from `cmake --install`, unpacked in a fresh
# place; its layout (soname chain, package files); a host project built
# against it with find_package and one with pkg-config; each run against the
# installed zavsim, reading 4096 sectors and checking them against the disk;
# the installed zavimage finds the unit. The tarball's docs, and its Python
# package installed with pip offline into a fresh virtual environment, which
# finds the tarball's library inside itself and reads the disk byte for byte.
# `cmake --install` alone ships the docs too.
#   linux_sdk.sh --zavimage PATH --zavsim PATH -- BUILD_DIR SOURCE_DIR VERSION
source "$(dirname "${BASH_SOURCE[0]}")/../e2e/e2e_lib.sh"
e2e_init "$@"
build=${E2E_ARGS[0]} src=${E2E_ARGS[1]} version=${E2E_ARGS[2]}
major=${version%%.*} minor=${version#*.} minor=${minor%%.*}
# The soname carries the interface's version: major.minor while the major version is 0.
if ((major == 0)); then abi=$major.$minor; else abi=$major; fi

bash "$src/scripts/package.sh" --only linux --no-build --linux-build "$build" --dist dist >package.out 2>package.err ||
  e2e_fail "package.sh failed"
tarball=dist/ZavAPI-$version-linux-x86_64.tar.gz
[[ -f $tarball ]] || e2e_fail "package.sh made no $tarball"
mkdir unpacked && tar -C unpacked -xzf "$tarball"
sdk=$PWD/unpacked/ZavAPI-$version-linux-x86_64

for f in include/ZavAPI.h include/ZavAPI_version.h lib/libZavAPI.so.$version lib/pkgconfig/zavapi.pc \
  lib/cmake/ZavAPI/ZavAPIConfig.cmake lib/cmake/ZavAPI/ZavAPIConfigVersion.cmake \
  lib/cmake/ZavAPI/ZavAPITargets.cmake bin/zavimage bin/zavsim LICENSE licenses/cli11.txt \
  licenses/nlohmann-json.txt include/ZavAPI_strerror.h README.md API.md examples/read_range.c \
  python/pyproject.toml python/setup.py python/README.md python/zavapi/__init__.py python/zavapi/py.typed \
  "python/zavapi/libZavAPI.so.$abi"; do
  [[ -f $sdk/$f ]] || e2e_fail "the tree lacks $f"
done
[[ ! -e $sdk/share ]] || e2e_fail "the tarball keeps share/: its docs belong at the top"
cmp -s "$src/docs/API.md" "$sdk/API.md" || e2e_fail "the tarball's API.md is not docs/API.md"
cmp -s "$src/docs/Linux-SDK.md" "$sdk/README.md" || e2e_fail "the tarball's README.md is not docs/Linux-SDK.md"
cmp -s "$sdk/lib/libZavAPI.so.$version" "$sdk/python/zavapi/libZavAPI.so.$abi" ||
  e2e_fail "the Python package's library is not lib/libZavAPI.so.$version"

cmake --install "$build" --prefix "$PWD/installed" >install.out 2>&1 || e2e_fail "cmake --install failed"
for f in README.md API.md LICENSE examples/read_range.c; do
  [[ -f installed/share/doc/ZavAPI/$f ]] || e2e_fail "cmake --install puts no share/doc/ZavAPI/$f"
done
[[ $(readlink "$sdk/lib/libZavAPI.so") == "libZavAPI.so.$abi" ]] || e2e_fail "lib/libZavAPI.so does not point to libZavAPI.so.$abi"
[[ $(readlink "$sdk/lib/libZavAPI.so.$abi") == "libZavAPI.so.$version" ]] || e2e_fail "lib/libZavAPI.so.$abi does not point to libZavAPI.so.$version"
soname=$(objdump -p "$sdk/lib/libZavAPI.so.$version" | awk '$1 == "SONAME" { print $2 }')
[[ $soname == "libZavAPI.so.$abi" ]] || e2e_fail "soname '$soname', expected libZavAPI.so.$abi"
grep -q "^#define ZAVAPI_VERSION_STRING \"$version\"$" "$sdk/include/ZavAPI_version.h" || e2e_fail "the header does not state $version"

consumer=$src/tests/sdk/consumer
# find_package: the version asked for must fit (0.x: the same minor version).
cmake -S "$consumer" -B cmake-host -DCMAKE_PREFIX_PATH="$sdk" -DCMAKE_BUILD_TYPE=Release >cmake-host.out 2>&1 ||
  e2e_fail "find_package(ZavAPI 0.2) against the tree failed: $(tail -n 5 cmake-host.out)"
cmake --build cmake-host >>cmake-host.out 2>&1 || e2e_fail "the find_package host did not build: $(tail -n 5 cmake-host.out)"
for v in 0.1 0.3 $((major + 1)).0; do
  if cmake -S "$consumer" -B "cmake-host-$v" -DCMAKE_PREFIX_PATH="$sdk" -DZAV_REQUIRE_VERSION="$v" >"cmake-host-$v.out" 2>&1; then
    e2e_fail "find_package(ZavAPI $v) accepted version $version"
  fi
done

# pkg-config, as a Makefile would use it.
export PKG_CONFIG_PATH=$sdk/lib/pkgconfig
[[ $(pkg-config --modversion zavapi) == "$version" ]] || e2e_fail "pkg-config --modversion zavapi: $(pkg-config --modversion zavapi)"
# As the SDK's README says: the run path from the package's libdir.
# shellcheck disable=SC2046
cc -std=c11 -Wall -Wextra -Werror -I"$src/tests/sdk" "$consumer/main.c" $(pkg-config --cflags --libs zavapi) \
  -Wl,-rpath,"$(pkg-config --variable=libdir zavapi)" -o pkg-config-host 2>pkg-config-host.err ||
  e2e_fail "the pkg-config host did not build"
needed=$(objdump -p pkg-config-host | awk '$1 == "NEEDED" && $2 ~ /ZavAPI/ { print $2 }')
[[ $needed == "libZavAPI.so.$abi" ]] || e2e_fail "the pkg-config host needs '$needed', expected libZavAPI.so.$abi"

# Both headers as strict C89 hosts take them (and as every later standard).
cat >c89-host.c <<'C'
#include "ZavAPI.h"
#include "ZavAPI_strerror.h"
int main(void) {
    const char* text = zavapi_strerror(ZAV_STATUS_CANCELLED);
    return text[0] == 'c' && sizeof(ZavDataBlock) == 65688u ? 0 : 1;
}
C
for std in c89 c99 c11; do
  cc -std=$std -pedantic -Wall -Wextra -Werror -I"$sdk/include" c89-host.c -o "host-$std" 2>"host-$std.err" ||
    e2e_fail "the headers are not valid $std: $(head -n 3 "host-$std.err")"
  "./host-$std" || e2e_fail "the $std host got the wrong text"
done
# A host that includes the texts' header and calls nothing gets no warning.
echo '#include "ZavAPI_strerror.h"' >unused.c
cc -std=c89 -pedantic -Wall -Wextra -Werror -I"$sdk/include" -c unused.c -o unused.o 2>unused.err ||
  e2e_fail "an unused zavapi_strerror warns in C89: $(head -n 3 unused.err)"

E2E_ZAVSIM=$sdk/bin/zavsim
e2e_sim_start --size 8M --pattern-seed 20261223 --text1 SDK-UNIT
for run in find-package:cmake-host/consumer pkg-config:pkg-config-host; do
  name=${run%%:*}
  e2e_run "$name" "$PWD/${run#*:}"
  e2e_expect_rc "$name" 0
  grep -q "^ZavAPI header $version " "$name.out" || e2e_fail "$name did not print the header's version $version"
  grep -q "^read check: 0$" "$name.out" || e2e_fail "$name: no 'read check: 0'"
  grep -q "^10038: the link is not open$" "$name.out" || e2e_fail "$name: zavapi_strerror(10038) not as expected"
done

# The tarball's Python package, as a host installs it.
/usr/bin/python3 -m venv --system-site-packages venv >venv.out 2>&1 || e2e_fail "python3 -m venv failed"
PIP_DISABLE_PIP_VERSION_CHECK=1 venv/bin/pip install --no-index --no-build-isolation "$sdk/python" >pip.out 2>&1 ||
  e2e_fail "pip install of the tarball's python/ failed"
site=$(venv/bin/python -c 'import sysconfig; print(sysconfig.get_paths()["platlib"])')
grep -q "^Tag: py3-none-linux_x86_64$" "$site"/zavapi-*.dist-info/WHEEL ||
  e2e_fail "the wheel with the library is not tagged py3-none-linux_x86_64"
e2e_disk disk.img --size 8M --pattern-seed 20261223
cat >read.py <<'PY'
import json, sys, zavapi
with zavapi.Link() as link:
    data = b"".join(bytes(b.data) for b in link.read(unit=0, lba=1000, count=6000, timeout=60))
with open(sys.argv[1], "rb") as f:
    disk = f.read()
# The library prints on standard output: the outcome goes to a file of its own.
with open(sys.argv[2], "w") as f:
    json.dump([zavapi.library_path(), zavapi.__version__, data == disk[1000 * 512:7000 * 512]], f)
PY
(unset ZAVAPI_LIBRARY LD_LIBRARY_PATH PYTHONPATH; cd / &&
  "$E2E_WORK/venv/bin/python" "$E2E_WORK/read.py" "$E2E_WORK/disk.img" "$E2E_WORK/python.json") \
  >python.out 2>python.err || e2e_fail "the installed package's read failed: $(tail -n 5 python.err)"
want="[[\"$site/zavapi/libZavAPI.so.$abi\", \"beside the package\"], \"$version\", true]"
[[ $(cat python.json) == "$want" ]] || e2e_fail "the installed package: $(cat python.json), expected $want"
e2e_run installed-list "$sdk/bin/zavimage" list
e2e_expect_rc installed-list 0
e2e_err installed-list | grep -q SDK-UNIT || e2e_fail "the installed zavimage did not list the unit"
e2e_sim_stop
e2e_log "tarball, find_package and pkg-config hosts and the installed tools work"
