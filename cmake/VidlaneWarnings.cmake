# Project-wide warnings; -Werror when VIDLANE_WERROR is on (CI).
# The lock orders (acquired_before/after) are checked by the beta part only.
set(VIDLANE_THREAD_SAFETY_FLAGS -Wthread-safety -Wthread-safety-beta -Werror=thread-safety)
function(vidlane_warnings target)
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wpedantic -Wnon-virtual-dtor>
    $<$<COMPILE_LANGUAGE:C>:-Wall -Wextra -Wpedantic>)
  if(VIDLANE_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  if(VIDLANE_THREAD_SAFETY AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    target_compile_options(${target} PRIVATE ${VIDLANE_THREAD_SAFETY_FLAGS})
  endif()
endfunction()
