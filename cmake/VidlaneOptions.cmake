# Every switch of the build. What only Vidlane's own developers need (tests,
# tools, benchmarks, examples, fuzz targets) is on by default only when Vidlane
# is the project being built; a project that adds it with add_subdirectory()
# gets the two libraries alone unless it asks for more.
if(CMAKE_CURRENT_SOURCE_DIR STREQUAL CMAKE_SOURCE_DIR)
  set(VIDLANE_TOP_LEVEL ON)
else()
  set(VIDLANE_TOP_LEVEL OFF)
endif()

option(VIDLANE_BUILD_TESTS "Build the tests" ${VIDLANE_TOP_LEVEL})
option(VIDLANE_BUILD_TOOLS "Build the camera, viewer and demo programs (FFmpeg, CLI11)"
       ${VIDLANE_TOP_LEVEL})
option(VIDLANE_BUILD_BENCH "Build the benchmarks" ${VIDLANE_TOP_LEVEL})
option(VIDLANE_BUILD_GST "Build the GStreamer plugin (GStreamer 1.22 development files and the tools)"
       ${VIDLANE_TOP_LEVEL})
option(VIDLANE_BUILD_EXAMPLES "Build the C examples" ${VIDLANE_TOP_LEVEL})
option(VIDLANE_BUILD_FUZZ "Build the libFuzzer targets (clang with libFuzzer)" ${VIDLANE_TOP_LEVEL})

# Sealed UDP sessions (a passphrase) need libsodium. AUTO builds them when
# libsodium is found and says so when it is not; ON stops the configure run
# without it; OFF leaves them out. Without them the transport refuses a
# passphrase (VLS_ER_NO_ENCRYPTION); it never runs such a session in the clear.
set(VIDLANE_ENCRYPTION AUTO CACHE STRING "Encrypted UDP sessions with libsodium: AUTO, ON or OFF")
set_property(CACHE VIDLANE_ENCRYPTION PROPERTY STRINGS AUTO ON OFF)

option(VIDLANE_WERROR "Treat warnings as errors" OFF)
option(VIDLANE_THREAD_SAFETY "Check clang thread-safety annotations" OFF)
option(VIDLANE_NO_STATS "Compile the per-channel counters out (to measure their cost)" OFF)
set(VIDLANE_SANITIZE "" CACHE STRING "Sanitizers to build with: address,undefined or thread")
