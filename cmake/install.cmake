# What `cmake --install` puts under a prefix for a host developer:
#   include/ZavAPI.h, include/ZavAPI_version.h, include/ZavAPI_strerror.h
#   Linux:   lib/libZavAPI.so -> libZavAPI.so.0.x -> libZavAPI.so.0.x.y, lib/pkgconfig/zavapi.pc
#   Windows: bin/ZavAPI.dll, lib/ZavAPI.lib (MSVC), lib/libZavAPI.dll.a (MinGW)
#   share/doc/ZavAPI/: README.md (for the platform's developers), API.md, LICENSE,
#            examples/read_range.c
#   bin/:    the tools (Windows: with libewf-2.dll, which zavimage.exe loads)
#   lib/cmake/ZavAPI/: package config and version file, imported target ZavAPI::ZavAPI
# Fixed folder names, not GNUInstallDirs: the layout is the same under any
# prefix and on both systems, and the package files find their way from
# their own place (relocatable), so the tree can be unpacked anywhere.
include(CMakePackageConfigHelpers)

set(ZAV_CONFIG_DIR lib/cmake/ZavAPI)

if(WIN32)
  # MSVC's import library, from the same module definition file as the DLL's
  # exports: undecorated names, for link.exe and lld-link.
  find_program(ZAV_DLLTOOL NAMES llvm-dlltool llvm-dlltool-14 REQUIRED)
  set(ZAV_MSVC_IMPLIB ${CMAKE_ARCHIVE_OUTPUT_DIRECTORY}/ZavAPI.lib)
  add_custom_command(OUTPUT ${ZAV_MSVC_IMPLIB}
    COMMAND ${ZAV_DLLTOOL} -m i386:x86-64 -d ${PROJECT_SOURCE_DIR}/api/ZavAPI.def -l ${ZAV_MSVC_IMPLIB}
    DEPENDS ${PROJECT_SOURCE_DIR}/api/ZavAPI.def
    COMMENT "MSVC import library ZavAPI.lib")
  add_custom_target(ZavAPI_msvc_implib ALL DEPENDS ${ZAV_MSVC_IMPLIB})
  add_dependencies(ZavAPI ZavAPI_msvc_implib)
  install(FILES ${ZAV_MSVC_IMPLIB} DESTINATION lib)
else()
  # The soname names the interface: while the major version is 0 a minor
  # release may change it, so the soname holds both (libZavAPI.so.0.2) and a
  # host built for 0.2 never loads a 0.3. From 1.0 on a minor release only
  # adds, and the soname is the major version alone (libZavAPI.so.1).
  set_target_properties(ZavAPI PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${ZAV_ABI_VERSION})
endif()

install(TARGETS ZavAPI EXPORT ZavAPITargets
  RUNTIME DESTINATION bin
  LIBRARY DESTINATION lib
  ARCHIVE DESTINATION lib)
install(FILES ${PROJECT_SOURCE_DIR}/api/ZavAPI.h ${PROJECT_BINARY_DIR}/include/ZavAPI_version.h
              ${PROJECT_SOURCE_DIR}/api/ZavAPI_strerror.h
        DESTINATION include)

# What a host developer reads: the platform's SDK README, the reference, the
# example, the licence (scripts/package.sh lifts them to the archives' top).
set(ZAV_DOC_DIR share/doc/ZavAPI)
if(WIN32)
  install(FILES ${PROJECT_SOURCE_DIR}/docs/Windows-SDK.md DESTINATION ${ZAV_DOC_DIR} RENAME README.md)
else()
  install(FILES ${PROJECT_SOURCE_DIR}/docs/Linux-SDK.md DESTINATION ${ZAV_DOC_DIR} RENAME README.md)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/docs/API.md ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${ZAV_DOC_DIR})
install(FILES ${PROJECT_SOURCE_DIR}/examples/read_range.c DESTINATION ${ZAV_DOC_DIR}/examples)

foreach(tool zavimage zavsim)
  if(TARGET ${tool})
    if(NOT WIN32)
      set_target_properties(${tool} PROPERTIES INSTALL_RPATH "$ORIGIN/../lib")
    endif()
    install(TARGETS ${tool} RUNTIME DESTINATION bin)
  endif()
endforeach()
get_property(_zav_libewf_dll GLOBAL PROPERTY ZAV_LIBEWF_DLL)
if(TARGET zavimage AND _zav_libewf_dll)
  install(FILES ${_zav_libewf_dll} DESTINATION bin)
endif()

install(EXPORT ZavAPITargets NAMESPACE ZavAPI:: DESTINATION ${ZAV_CONFIG_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/ZavAPIConfig.cmake.in
  ${PROJECT_BINARY_DIR}/ZavAPIConfig.cmake INSTALL_DESTINATION ${ZAV_CONFIG_DIR})
# The same rule as the soname's: 0.x accepts its own minor release only.
if(PROJECT_VERSION_MAJOR EQUAL 0)
  set(_zav_compatibility SameMinorVersion)
else()
  set(_zav_compatibility SameMajorVersion)
endif()
write_basic_package_version_file(${PROJECT_BINARY_DIR}/ZavAPIConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY ${_zav_compatibility})
install(FILES ${PROJECT_BINARY_DIR}/ZavAPIConfig.cmake ${PROJECT_BINARY_DIR}/ZavAPIConfigVersion.cmake
        DESTINATION ${ZAV_CONFIG_DIR})

if(NOT WIN32)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/zavapi.pc.in ${PROJECT_BINARY_DIR}/zavapi.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/zavapi.pc DESTINATION lib/pkgconfig)
endif()
