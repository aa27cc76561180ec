#!/usr/bin/env bash
# The Windows SDK as a host developer takes it: the zip that
# scripts/package.sh makes, unpacked in a fresh place, and three hosts built
# only from what it holds, each run under Wine with its ZavAPI.dll against
# zavsim (paced for Wine), reading from unit 0:
#   - examples/read_range.c with MinGW-w64 by hand (-lZavAPI: libZavAPI.dll.a);
#   - a CMake project with find_package(ZavAPI 0.2) and the MinGW-w64 toolchain;
#   - a host for the MSVC target (clang --target=x86_64-pc-windows-msvc,
#     lld-link /nodefaultlib with its own entry point) linked with ZavAPI.lib
#     and a kernel32.lib holding ExitProcess alone, made from a two-line .def;
#     it reports through its exit code.
# Then the zip's zavimage.exe writes an E01 with the zip's libewf-2.dll, which
# it imports and cannot start without; the zip holds libewf's source, the
# licences and the Python package with the zip's ZavAPI.dll in it.
#   windows_sdk.sh --zavimage PATH --zavsim PATH --wine -- BUILD_DIR SOURCE_DIR VERSION
source "$(dirname "${BASH_SOURCE[0]}")/../e2e/e2e_lib.sh"
e2e_init "$@"
build=${E2E_ARGS[0]} src=${E2E_ARGS[1]} version=${E2E_ARGS[2]}
sdk_src=$src/tests/sdk

tool() {
  local t
  for t in "$@"; do command -v "$t" && return 0; done
  e2e_fail "none of $* is installed (scripts/install_deps.sh installs them)"
}
clang=$(tool clang clang-14)
lld_link=$(tool lld-link lld-link-14)
dlltool=$(tool llvm-dlltool llvm-dlltool-14)
readobj=$(tool llvm-readobj llvm-readobj-14)
nm=$(tool llvm-nm llvm-nm-14)

bash "$src/scripts/package.sh" --only windows --no-build --windows-build "$build" --dist dist >package.out 2>package.err ||
  e2e_fail "package.sh failed"
zip=dist/ZavAPI-$version-win64.zip
[[ -f $zip ]] || e2e_fail "package.sh made no $zip"
unzip -q "$zip" -d unpacked || e2e_fail "unzip $zip failed"
sdk=$PWD/unpacked/ZavAPI-$version-win64

for f in include/ZavAPI.h include/ZavAPI_version.h include/ZavAPI_strerror.h lib/ZavAPI.lib lib/libZavAPI.dll.a \
  bin/ZavAPI.dll bin/zavimage.exe bin/libewf-2.dll lib/cmake/ZavAPI/ZavAPIConfig.cmake \
  lib/cmake/ZavAPI/ZavAPIConfigVersion.cmake lib/cmake/ZavAPI/ZavAPITargets.cmake examples/read_range.c \
  README.md API.md LICENSE.txt licenses/mingw-w64.txt licenses/gcc-runtime.txt licenses/libewf-COPYING.LESSER.txt \
  licenses/libewf-COPYING.txt licenses/zlib.txt licenses/cli11.txt licenses/nlohmann-json.txt licenses/cpp-httplib.txt \
  source/libewf/libewf_20140813.orig.tar.gz source/libewf/README.md source/libewf/SHA256SUMS \
  python/pyproject.toml python/setup.py python/README.md python/zavapi/__init__.py python/zavapi/py.typed; do
  [[ -f $sdk/$f ]] || e2e_fail "the zip lacks $f"
done
programs=$(cd "$sdk" && find . -iname '*.exe' -o -iname '*.dll' | sort | tr '\n' ' ')
[[ $programs == "./bin/ZavAPI.dll ./bin/libewf-2.dll ./bin/zavimage.exe ./python/zavapi/ZavAPI.dll " ]] ||
  e2e_fail "the zip's programs: $programs"
cmp -s "$sdk/bin/ZavAPI.dll" "$sdk/python/zavapi/ZavAPI.dll" || e2e_fail "the Python package's ZavAPI.dll is not bin/ZavAPI.dll"
cmp -s "$src/python/zavapi/__init__.py" "$sdk/python/zavapi/__init__.py" || e2e_fail "the zip's Python package is not the tree's"
# libewf's source: the tarball the DLL was built from, byte for byte, with its digest.
cmp -s "$src/third_party/libewf/libewf_20140813.orig.tar.gz" "$sdk/source/libewf/libewf_20140813.orig.tar.gz" ||
  e2e_fail "the zip's libewf source is not third_party/libewf's tarball"
(cd "$sdk/source/libewf" && sha256sum --quiet -c SHA256SUMS) || e2e_fail "source/libewf/SHA256SUMS does not match"
grep -q dbfdf1bbea5944b014c2311cce4615d92b2b6b91c8401eef8640de9f3e75845b "$sdk/source/libewf/SHA256SUMS" ||
  e2e_fail "source/libewf/SHA256SUMS does not name the tarball's SHA-256"
grep -q "GNU LESSER GENERAL PUBLIC LICENSE" "$sdk/licenses/libewf-COPYING.LESSER.txt" || e2e_fail "no LGPL text"
# zavimage.exe imports libewf from the DLL; the DLL needs only the system's DLLs.
imports() { "$readobj" --coff-imports "$1" | awk '$1 == "Name:" { print $2 }' | sort -u | tr '\n' ' '; }
[[ " $(imports "$sdk/bin/zavimage.exe")" == *" libewf-2.dll "* ]] ||
  e2e_fail "zavimage.exe does not import libewf-2.dll: $(imports "$sdk/bin/zavimage.exe")"
[[ $(imports "$sdk/bin/libewf-2.dll") == "KERNEL32.dll msvcrt.dll " ]] ||
  e2e_fail "libewf-2.dll imports from: $(imports "$sdk/bin/libewf-2.dll")"
if "$nm" "$sdk/bin/zavimage.exe" 2>/dev/null | grep -q ' T libewf_'; then
  e2e_fail "zavimage.exe still holds libewf's code"
fi
cmake -DLIB="$sdk/lib/ZavAPI.lib" -DNM="$nm" -DREADOBJ="$readobj" -P "$sdk_src/check_import_library.cmake" \
  >implib.out 2>&1 || e2e_fail "the zip's ZavAPI.lib: $(cat implib.out)"
python3 "$sdk_src/check_version_resource.py" "$readobj" "$sdk/bin/ZavAPI.dll" "$version" >versioninfo.out 2>&1 ||
  e2e_fail "the zip's ZavAPI.dll: $(cat versioninfo.out)"

# Each host in a folder of its own with the DLL beside it, as a host ships.
mkdir mingw cmake-host msvc
cp "$sdk/bin/ZavAPI.dll" mingw/
x86_64-w64-mingw32-gcc-posix -std=c11 -Wall -Wextra -Werror -I"$sdk/include" "$sdk/examples/read_range.c" \
  -L"$sdk/lib" -lZavAPI -o mingw/read_range.exe 2>mingw.err || e2e_fail "the example did not build with MinGW-w64"
# Both headers as a strict C89 host takes them.
printf '#include "ZavAPI.h"\n#include "ZavAPI_strerror.h"\nint main(void) { return zavapi_strerror(3)[0] == 0; }\n' >c89.c
x86_64-w64-mingw32-gcc-posix -std=c89 -pedantic -Wall -Wextra -Werror -I"$sdk/include" -c c89.c -o c89.o 2>c89.err ||
  e2e_fail "the headers are not valid C89 for MinGW-w64: $(head -n 3 c89.err)"

cmake -S "$sdk_src/consumer" -B cmake-host/build -DCMAKE_TOOLCHAIN_FILE="$src/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_PREFIX_PATH="$sdk" -DCMAKE_BUILD_TYPE=Release >cmake-host.out 2>&1 ||
  e2e_fail "find_package(ZavAPI 0.2) against the zip failed: $(tail -n 5 cmake-host.out)"
cmake --build cmake-host/build >>cmake-host.out 2>&1 || e2e_fail "the find_package host did not build: $(tail -n 5 cmake-host.out)"
cp cmake-host/build/consumer.exe "$sdk/bin/ZavAPI.dll" cmake-host/

"$clang" --target=x86_64-pc-windows-msvc -ffreestanding -fno-stack-protector -O2 -Wall -Wextra -Werror \
  -I"$sdk/include" -I"$sdk_src" -c "$sdk_src/msvc_host.c" -o msvc/host.obj 2>msvc.err ||
  e2e_fail "the MSVC-target host did not compile: $(cat msvc.err)"
"$dlltool" -m i386:x86-64 -d "$sdk_src/kernel32.def" -l msvc/kernel32.lib || e2e_fail "llvm-dlltool made no kernel32.lib"
"$lld_link" /nologo /entry:host_main /subsystem:console /nodefaultlib msvc/host.obj "$sdk/lib/ZavAPI.lib" \
  msvc/kernel32.lib /out:msvc/msvc_host.exe >>msvc.err 2>&1 || e2e_fail "lld-link failed: $(cat msvc.err)"
dlls=$("$readobj" --coff-imports msvc/msvc_host.exe | awk '$1 == "Name:" { print $2 }' | sort | tr '\n' ' ')
[[ $dlls == "ZavAPI.dll kernel32.dll " ]] || e2e_fail "the MSVC-target host imports from: $dlls"
cp "$sdk/bin/ZavAPI.dll" msvc/

e2e_sim_start --size 8M --pattern-seed 20261223 --text1 EXAMPLE --rate 7000
e2e_run mingw-example "$PWD/mingw/read_range.exe"
e2e_expect_rc mingw-example 0
tr -d '\r' <mingw-example.out | grep -q '^result 0$' || e2e_fail "the MinGW-built example did not print 'result 0'"
e2e_run find-package "$PWD/cmake-host/consumer.exe"
e2e_expect_rc find-package 0
tr -d '\r' <find-package.out | grep -q "^ZavAPI header $version " || e2e_fail "the find_package host did not print $version"
tr -d '\r' <find-package.out | grep -q '^read check: 0$' || e2e_fail "the find_package host: no 'read check: 0'"
tr -d '\r' <find-package.out | grep -q '^10038: the link is not open$' || e2e_fail "the find_package host: zavapi_strerror(10038) not as expected"
# ZAVAPI_LOG through the DLL: the same host with the library's lines off, and in a file.
grep -q "Opening Completed" find-package.out || e2e_fail "the find_package host's output lacks the library's lines"
for log in off zavapi.log; do
  ZAVAPI_LOG=$log e2e_run "log-$log" "$PWD/cmake-host/consumer.exe"
  e2e_expect_rc "log-$log" 0
  tr -d '\r' <"log-$log.out" | grep -q '^read check: 0$' || e2e_fail "ZAVAPI_LOG=$log: the host did not read"
  ! grep -q "Opening\|Closing" "log-$log.out" || e2e_fail "ZAVAPI_LOG=$log: the library still prints on standard output"
done
grep -q "^Opening... CZavDataStrm Listening on UDP Port " zavapi.log && grep -q "Closing completed" zavapi.log ||
  e2e_fail "ZAVAPI_LOG=zavapi.log: the file lacks the library's lines"
e2e_run msvc-host "$PWD/msvc/msvc_host.exe"
e2e_expect_rc msvc-host 0

# The zip's zavimage.exe writes an E01 through the zip's libewf-2.dll ...
e2e_run zip-ewf "$sdk/bin/zavimage.exe" read --unit 0 --count 2048 -o ewf-image --format ewf --case SDK-1
e2e_expect_rc zip-ewf 0
ewfverify -q ewf-image.E01 >ewfverify.out 2>&1 || e2e_fail "ewfverify rejects the zip's E01: $(tail -n 3 ewfverify.out)"
e2e_run zip-ewf-verify "$sdk/bin/zavimage.exe" verify --unit 0 -i ewf-image.E01
e2e_expect_rc zip-ewf-verify 0
# ... and without the DLL beside it, it does not start.
mkdir alone && cp "$sdk/bin/zavimage.exe" "$sdk/bin/ZavAPI.dll" alone/
e2e_run zip-no-libewf "$PWD/alone/zavimage.exe" list
((E2E_RC != 0)) || e2e_fail "zavimage.exe started without libewf-2.dll"
e2e_sim_stop
e2e_log "the zip's MinGW, CMake and MSVC-target hosts read right under Wine; its zavimage.exe writes E01 with its libewf-2.dll"
