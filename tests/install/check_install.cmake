# Installs a build into WORK_DIR/prefix, then builds the program in CONSUMER_DIR
# against that install twice, through find_package(Vidlane) and through
# pkg-config (when PKG_CONFIG names the program), and runs both builds.
#
# The build is BUILD_DIR, or, with SOURCE_DIR, a fresh one made here as a user
# who wants only the libraries would make it on a machine with a compiler and
# CMake alone: every optional dependency hidden, the default options, the two
# libraries built. Its configure run must name each part it leaves out.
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

if(SOURCE_DIR)
  set(BUILD_DIR ${WORK_DIR}/build)
  # pkg-config hides libsodium, FFmpeg, GStreamer and libsrt at once.
  run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${BUILD_DIR} -G ${GENERATOR}
      -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
      -DCMAKE_DISABLE_FIND_PACKAGE_PkgConfig=ON -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON
      -DCMAKE_DISABLE_FIND_PACKAGE_CLI11=ON -DCMAKE_DISABLE_FIND_PACKAGE_Python3=ON)
  set(configure_output "${run_output}")
  string(REGEX MATCHALL "Vidlane: skipping [^\n]*" skipped "${configure_output}")
  list(JOIN skipped "\n  " listed)
  message(STATUS "configure with the optional dependencies hidden:\n  ${listed}")
  foreach(part
      "encrypted UDP sessions[^\n]*: libsodium not found"
      "the tools [^\n]*: FFmpeg [^\n]* and CLI11 not found"
      "the unit, integration and transport tests: GoogleTest not found"
      "the real-media test: the tools are not built"
      "the GStreamer plugin gstvidlane: GStreamer 1.22 development files not found"
      "the SRT contender of vidlane_bench_compare_live: libsrt not found"
      "vidlane_bench_udp_crypto: the transport is built without encryption")
    if(NOT configure_output MATCHES "Vidlane: skipping ${part}")
      message(FATAL_ERROR "the configure run does not say it skips \"${part}\":\n"
                          "${configure_output}")
    endif()
  endforeach()
  run(${CMAKE_COMMAND} --build ${BUILD_DIR} --parallel 4 --target vidlane vidlane_session)
endif()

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
    -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_PREFIX_PATH=${prefix} -DEXPECTED_PREFIX=${prefix}
    -DEXPECT_ENCRYPTION=${EXPECT_ENCRYPTION})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/cmake-consumer)
run(${WORK_DIR}/cmake-consumer/vidlane_consumer)
message(STATUS "find_package(Vidlane): ${run_output}")

if(PKG_CONFIG)
  set(ENV{PKG_CONFIG_PATH} ${prefix}/${LIBDIR}/pkgconfig)
  run(${PKG_CONFIG} --cflags --libs vidlane vidlane_session)
  string(STRIP "${run_output}" flags)
  separate_arguments(flags UNIX_COMMAND "${flags}")
  foreach(pc vidlane vidlane_session)
    run(${PKG_CONFIG} --variable=libdir ${pc})
    string(STRIP "${run_output}" libdir)
    get_filename_component(libdir ${libdir} REALPATH)
    get_filename_component(expected ${prefix}/${LIBDIR} REALPATH)
    if(NOT libdir STREQUAL expected)
      message(FATAL_ERROR "${pc}.pc points at ${libdir}, not at the install in ${expected}")
    endif()
  endforeach()
  run(${C_COMPILER} ${CONSUMER_DIR}/consumer.c ${flags} -DVIDLANE_EXPECT_ENCRYPTION=${EXPECT_ENCRYPTION}
      -Wl,-rpath,${libdir} -o ${WORK_DIR}/pkg-config-consumer)
  run(${WORK_DIR}/pkg-config-consumer)
  message(STATUS "pkg-config vidlane vidlane_session: ${run_output}")
endif()
