# The plugin served by nbdkit and read by NBD clients from zavsim's units,
# inside the private network (scripts/private_network.sh). The units' port is
# fixed, hence RUN_SERIAL. The wirefilter scenario needs root and vde2 (77:
# skipped without them). Included by ../CMakeLists.txt, which runs
# zav_nbdkit_tests once the top directory has enabled testing.
function(zav_nbdkit_tests)
  set(dir ${CMAKE_CURRENT_FUNCTION_LIST_DIR})
  find_program(NBDKIT_PROGRAM nbdkit)
  find_program(NBDCOPY_PROGRAM nbdcopy)
  # nbdkit itself is not built with the sanitizers, and a sanitized plugin
  # does not load into it: the plugin is tested by the plain build.
  if(ZAV_SANITIZE)
    return()
  endif()
  if(NOT NBDKIT_PROGRAM OR NOT NBDCOPY_PROGRAM)
    message(STATUS "nbdkit plugin tests left out: nbdkit or nbdcopy (libnbd-bin) is missing")
    return()
  endif()
  foreach(scenario clean bad vanish wirefilter)
    add_test(NAME nbdkit_zav_${scenario}
             COMMAND bash ${dir}/nbd_export.sh --zavimage $<TARGET_FILE:zavimage>
                     --zavsim $<TARGET_FILE:zavsim> -- $<TARGET_FILE:nbdkit-zav-plugin> ${scenario})
    set_tests_properties(nbdkit_zav_${scenario} PROPERTIES RUN_SERIAL TRUE TIMEOUT 180 LABELS e2e
                         SKIP_RETURN_CODE 77)
  endforeach()
endfunction()
