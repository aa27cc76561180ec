# cpp-httplib for `zavimage serve`, as the target zav::httplib.
#
# Native: Debian's libcpp-httplib-dev through pkg-config (the header declares,
# libcpp-httplib.so holds the code).
# Windows: the header-only httplib.h from Debian's source tarball in
# third_party/cpp-httplib, with Debian's patch, extracted into the build folder
# at configure time (see third_party/cpp-httplib/README.md).
if(TARGET zav::httplib)
  return()
endif()

add_library(zav::httplib INTERFACE IMPORTED GLOBAL)

if(NOT WIN32)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(ZAV_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
  target_link_libraries(zav::httplib INTERFACE PkgConfig::ZAV_HTTPLIB)
  return()
endif()

set(_httplib_dir ${CMAKE_BINARY_DIR}/third_party/cpp-httplib)
set(_httplib_tarball ${PROJECT_SOURCE_DIR}/third_party/cpp-httplib/cpp-httplib_0.11.4+ds.orig.tar.xz)
set(_httplib_patch ${PROJECT_SOURCE_DIR}/third_party/cpp-httplib/cve-2023-26130.patch)
set(_httplib_stamp ${_httplib_dir}/include/.patched)
if(NOT EXISTS ${_httplib_stamp})
  file(SHA256 ${_httplib_tarball} _sum)
  if(NOT _sum STREQUAL "8b1a5df569003b6a4f24c68489bbda5c64aec94697bdc9ebba5d79408b2ae7eb")
    message(FATAL_ERROR "${_httplib_tarball}: SHA-256 ${_sum} is not Debian's")
  endif()
  file(REMOVE_RECURSE ${_httplib_dir})
  file(ARCHIVE_EXTRACT INPUT ${_httplib_tarball} DESTINATION ${_httplib_dir}/src)
  set(_src ${_httplib_dir}/src/yhirose-cpp-httplib-7992b14)
  execute_process(COMMAND patch -p1 -s -i ${_httplib_patch} WORKING_DIRECTORY ${_src} RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "Debian's patch ${_httplib_patch} did not apply to cpp-httplib")
  endif()
  file(COPY ${_src}/httplib.h DESTINATION ${_httplib_dir}/include)
  file(TOUCH ${_httplib_stamp})
endif()
# A system include folder: the project's -Werror warnings are for our code.
set_target_properties(zav::httplib PROPERTIES
  INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${_httplib_dir}/include
  INTERFACE_INCLUDE_DIRECTORIES ${_httplib_dir}/include
  INTERFACE_LINK_LIBRARIES "ws2_32")
