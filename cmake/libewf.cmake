# libewf for zavimage's E01 output, as the target zav::libewf.
#
# Native: Debian's libewf-dev through pkg-config.
# Windows: the tarball in third_party/libewf built once for mingw-w64 into the
# build folder (about a minute; its stamp files make later builds skip it). Only
# the sub-libraries that libewf itself needs are built, in dependency order, into
# a static libewf.a that holds them all; that archive, whole, with zlib linked
# in, becomes libewf-2.dll (the name libewf's own shared build gives it) and its
# import library. zavimage.exe loads the DLL from its own folder, so anyone can
# put a libewf of their own in its place, as the LGPL allows.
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
set(ZAV_LIBEWF_DLL_NAME libewf-2.dll)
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
    CC=${CMAKE_C_COMPILER} CPPFLAGS=-DLIBEWF_DLL_EXPORT --enable-static --disable-shared --enable-winapi=yes
    --without-openssl --disable-nls --without-libfuse --quiet
  BUILD_COMMAND ${_ewf_make}
  INSTALL_COMMAND ${CMAKE_COMMAND} -E make_directory ${_ewf_prefix}/lib ${_ewf_prefix}/include
    COMMAND ${CMAKE_COMMAND} -E copy <SOURCE_DIR>/libewf/.libs/libewf.a ${_ewf_prefix}/lib/
    COMMAND ${CMAKE_COMMAND} -E copy <SOURCE_DIR>/include/libewf.h ${_ewf_prefix}/include/
    COMMAND ${CMAKE_COMMAND} -E copy_directory <SOURCE_DIR>/include/libewf ${_ewf_prefix}/include/libewf
  BUILD_BYPRODUCTS ${_ewf_prefix}/lib/libewf.a
  LOG_CONFIGURE ON LOG_BUILD ON LOG_INSTALL ON LOG_OUTPUT_ON_FAILURE ON)

# The whole archive becomes the DLL, which exports libewf's interface and
# nothing else (LIBEWF_DLL_EXPORT above marks its functions, as libewf's own
# shared build does); zlib and the MinGW runtime are linked in, so it needs
# no other DLL but the system's. Then a copy beside the programs of the build
# that load it: zavimage.exe and its tests. Stripped: cmake --install strips
# only what it built itself.
ExternalProject_Add_Step(libewf_mingw dll
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_ewf_prefix}/bin
  COMMAND ${CMAKE_C_COMPILER} -shared -o ${_ewf_prefix}/bin/${ZAV_LIBEWF_DLL_NAME}
    -Wl,--out-implib,${_ewf_prefix}/lib/libewf.dll.a
    -Wl,--whole-archive ${_ewf_prefix}/lib/libewf.a -Wl,--no-whole-archive
    -static -static-libgcc -lz -s
  COMMAND ${CMAKE_COMMAND} -E copy ${_ewf_prefix}/bin/${ZAV_LIBEWF_DLL_NAME} ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/
  DEPENDEES install
  BYPRODUCTS ${_ewf_prefix}/lib/libewf.dll.a ${_ewf_prefix}/bin/${ZAV_LIBEWF_DLL_NAME}
    ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/${ZAV_LIBEWF_DLL_NAME}
  LOG ON)

# cmake/install.cmake puts the DLL beside the installed zavimage.exe.
set_property(GLOBAL PROPERTY ZAV_LIBEWF_DLL ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/${ZAV_LIBEWF_DLL_NAME})

# The include folder must exist when the target is defined.
file(MAKE_DIRECTORY ${_ewf_prefix}/include)
set_target_properties(zav::libewf PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${_ewf_prefix}/include
  INTERFACE_COMPILE_DEFINITIONS LIBEWF_DLL_IMPORT
  INTERFACE_LINK_LIBRARIES ${_ewf_prefix}/lib/libewf.dll.a)
add_dependencies(zav::libewf libewf_mingw)
