# The project's version, stated once in project(), reaches the public header
# (ZavAPI_version.h, generated here and installed beside ZavAPI.h), the DLL's
# version resource, the .so's soname and file name, and the package files.
configure_file(${PROJECT_SOURCE_DIR}/api/ZavAPI_version.h.in
               ${PROJECT_BINARY_DIR}/include/ZavAPI_version.h @ONLY)
# ZavAPI.h includes it by name: every target of the tree finds it here.
include_directories(${PROJECT_BINARY_DIR}/include)

# The interface's version, which the .so's soname carries (cmake/install.cmake):
# major.minor while the major version is 0, the major version from 1.0 on.
if(PROJECT_VERSION_MAJOR EQUAL 0)
  set(ZAV_ABI_VERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})
else()
  set(ZAV_ABI_VERSION ${PROJECT_VERSION_MAJOR})
endif()

if(WIN32)
  # The DLL's VERSIONINFO resource (api/ZavAPI.rc).
  enable_language(RC)
endif()
