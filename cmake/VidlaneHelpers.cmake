# vidlane_skip(<what> <why>): a part of the build left out for want of something
# it needs; the summary at the end of the configure run names it.
function(vidlane_skip what why)
  set_property(GLOBAL APPEND PROPERTY VIDLANE_SKIPPED "${what}: ${why}")
endfunction()

function(vidlane_print_summary)
  get_property(skipped GLOBAL PROPERTY VIDLANE_SKIPPED)
  message(STATUS "Vidlane ${PROJECT_VERSION}: building libvidlane and libvidlane_session")
  foreach(part IN LISTS skipped)
    message(STATUS "Vidlane: skipping ${part}")
  endforeach()
endfunction()

# vidlane_check_listed(<pattern> <file>...): stops the configure run when a file
# matching the pattern is missing from the explicit list beside it, so that a file
# added on one branch cannot drop out of the build (or a test out of the suite)
# without anyone noticing.
function(vidlane_check_listed pattern)
  file(GLOB present ${pattern})
  if(ARGN)
    list(REMOVE_ITEM present ${ARGN})
  endif()
  if(present)
    list(JOIN present "\n  " missing)
    message(FATAL_ERROR "not listed in ${CMAKE_CURRENT_LIST_FILE}:\n  ${missing}")
  endif()
endfunction()
