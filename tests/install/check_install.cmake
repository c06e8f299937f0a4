# Installs the build in BUILD_DIR into WORK_DIR/prefix, then builds the program in
# CONSUMER_DIR against that install twice, through find_package(Vidlane) and
# through pkg-config (when PKG_CONFIG names the program), and runs both builds.
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    list(JOIN ARGN " " command)
    message(FATAL_ERROR "failed (${rc}): ${command}\n${out}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

foreach(file ${LIBDIR}/libvidlane.so ${LIBDIR}/libvidlane_session.so
             include/vidlane/vidlane.h include/vidlane/vidlane_stats.h
             include/vidlane/session.h include/vidlane/vidlane_session.h
             ${LIBDIR}/cmake/Vidlane/VidlaneConfig.cmake
             ${LIBDIR}/pkgconfig/vidlane.pc ${LIBDIR}/pkgconfig/vidlane_session.pc)
  if(NOT EXISTS ${prefix}/${file})
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()

# find_package(Vidlane): the consumer project fails unless the package it finds
# is the one just installed.
run(${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${WORK_DIR}/cmake-consumer -G ${GENERATOR}
    -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_PREFIX_PATH=${prefix} -DEXPECTED_PREFIX=${prefix})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/cmake-consumer)
run(${WORK_DIR}/cmake-consumer/vidlane_consumer)
message(STATUS "find_package(Vidlane): ${run_output}")

if(PKG_CONFIG)
  set(ENV{PKG_CONFIG_PATH} ${prefix}/${LIBDIR}/pkgconfig)
  run(${PKG_CONFIG} --cflags --libs vidlane vidlane_session)
  string(STRIP "${run_output}" flags)
  separate_arguments(flags UNIX_COMMAND "${flags}")
  run(${PKG_CONFIG} --variable=libdir vidlane)
  string(STRIP "${run_output}" libdir)
  get_filename_component(libdir ${libdir} REALPATH)
  get_filename_component(expected ${prefix}/${LIBDIR} REALPATH)
  if(NOT libdir STREQUAL expected)
    message(FATAL_ERROR "vidlane.pc points at ${libdir}, not at the install in ${expected}")
  endif()
  run(${C_COMPILER} ${CONSUMER_DIR}/consumer.c ${flags} -Wl,-rpath,${libdir}
      -o ${WORK_DIR}/pkg-config-consumer)
  run(${WORK_DIR}/pkg-config-consumer)
  message(STATUS "pkg-config vidlane vidlane_session: ${run_output}")
endif()
