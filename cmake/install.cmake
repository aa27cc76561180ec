# What `cmake --install` puts under a prefix for a host developer:
#   include/ZavAPI.h, include/ZavAPI_version.h
#   Linux:   lib/libZavAPI.so -> libZavAPI.so.0 -> libZavAPI.so.0.x.y, lib/pkgconfig/zavapi.pc
#   Windows: bin/ZavAPI.dll, lib/ZavAPI.lib (MSVC), lib/libZavAPI.dll.a (MinGW)
#   bin/:    the tools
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
  # The .so's ABI is its major version: soname libZavAPI.so.0.
  set_target_properties(ZavAPI PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
endif()

install(TARGETS ZavAPI EXPORT ZavAPITargets
  RUNTIME DESTINATION bin
  LIBRARY DESTINATION lib
  ARCHIVE DESTINATION lib)
install(FILES ${PROJECT_SOURCE_DIR}/api/ZavAPI.h ${PROJECT_BINARY_DIR}/include/ZavAPI_version.h
        DESTINATION include)

foreach(tool zavimage zavsim)
  if(TARGET ${tool})
    if(NOT WIN32)
      set_target_properties(${tool} PROPERTIES INSTALL_RPATH "$ORIGIN/../lib")
    endif()
    install(TARGETS ${tool} RUNTIME DESTINATION bin)
  endif()
endforeach()

install(EXPORT ZavAPITargets NAMESPACE ZavAPI:: DESTINATION ${ZAV_CONFIG_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/ZavAPIConfig.cmake.in
  ${PROJECT_BINARY_DIR}/ZavAPIConfig.cmake INSTALL_DESTINATION ${ZAV_CONFIG_DIR})
# 0.x: a minor release may change the interface.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/ZavAPIConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/ZavAPIConfig.cmake ${PROJECT_BINARY_DIR}/ZavAPIConfigVersion.cmake
        DESTINATION ${ZAV_CONFIG_DIR})

if(NOT WIN32)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/zavapi.pc.in ${PROJECT_BINARY_DIR}/zavapi.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/zavapi.pc DESTINATION lib/pkgconfig)
endif()
