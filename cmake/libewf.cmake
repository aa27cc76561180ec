# libewf for zavimage's E01 output, as the target zav::libewf.
#
# Native: Debian's libewf-dev through pkg-config.
# Windows: the tarball in third_party/libewf built once for mingw-w64 as a static
# library into the build folder (about a minute; its stamp files make later
# builds skip it). Only the sub-libraries that libewf itself needs are built, in
# dependency order; libewf.a then holds them all.
if(TARGET zav::libewf)
  return()
endif()

add_library(zav::libewf INTERFACE IMPORTED GLOBAL)

if(NOT WIN32)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(ZAV_LIBEWF REQUIRED IMPORTED_TARGET libewf)
  target_link_libraries(zav::libewf INTERFACE PkgConfig::ZAV_LIBEWF)
  return()
endif()

include(ExternalProject)
set(_ewf_prefix ${CMAKE_BINARY_DIR}/third_party/libewf)
set(_ewf_subdirs common libcerror libcthreads libcdata libcdatetime libclocale libcnotify
    libcsplit libuna libcfile libcpath libbfio libfcache libfdata libfvalue libmfdata libewf)
# The build logs to a file, outside make's job server: give it its own jobs.
cmake_host_system_information(RESULT _ewf_jobs QUERY NUMBER_OF_LOGICAL_CORES)
if(_ewf_jobs GREATER 6)
  set(_ewf_jobs 6)
endif()
set(_ewf_make)
foreach(d IN LISTS _ewf_subdirs)
  list(APPEND _ewf_make COMMAND make -C <SOURCE_DIR>/${d} -j${_ewf_jobs})
endforeach()

ExternalProject_Add(libewf_mingw
  URL ${PROJECT_SOURCE_DIR}/third_party/libewf/libewf_20140813.orig.tar.gz
  URL_HASH SHA256=dbfdf1bbea5944b014c2311cce4615d92b2b6b91c8401eef8640de9f3e75845b
  DOWNLOAD_EXTRACT_TIMESTAMP ON
  PREFIX ${_ewf_prefix}
  BUILD_IN_SOURCE ON
  CONFIGURE_COMMAND <SOURCE_DIR>/configure --host=${ZAV_MINGW_PREFIX}
    CC=${CMAKE_C_COMPILER} --enable-static --disable-shared --enable-winapi=yes
    --without-openssl --disable-nls --without-libfuse --quiet
  BUILD_COMMAND ${_ewf_make}
  INSTALL_COMMAND ${CMAKE_COMMAND} -E make_directory ${_ewf_prefix}/lib ${_ewf_prefix}/include
    COMMAND ${CMAKE_COMMAND} -E copy <SOURCE_DIR>/libewf/.libs/libewf.a ${_ewf_prefix}/lib/
    COMMAND ${CMAKE_COMMAND} -E copy <SOURCE_DIR>/include/libewf.h ${_ewf_prefix}/include/
    COMMAND ${CMAKE_COMMAND} -E copy_directory <SOURCE_DIR>/include/libewf ${_ewf_prefix}/include/libewf
  BUILD_BYPRODUCTS ${_ewf_prefix}/lib/libewf.a
  LOG_CONFIGURE ON LOG_BUILD ON LOG_INSTALL ON LOG_OUTPUT_ON_FAILURE ON)

# The include folder must exist when the target is defined.
file(MAKE_DIRECTORY ${_ewf_prefix}/include)
set_target_properties(zav::libewf PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${_ewf_prefix}/include
  INTERFACE_LINK_LIBRARIES "${_ewf_prefix}/lib/libewf.a;z;rpcrt4")
add_dependencies(zav::libewf libewf_mingw)
