# Link settings of the two shared libraries that depend on the object format and
# the linker, asked of the linker instead of assumed. Hidden visibility is set on
# the targets themselves and already keeps internal names out of the exports; on
# ELF a version script also versions the exported names.
include(CheckLinkerFlag)

if(CMAKE_EXECUTABLE_FORMAT STREQUAL "ELF")
  set(probe_map ${CMAKE_CURRENT_BINARY_DIR}/vidlane_probe.map)
  file(WRITE ${probe_map} "VIDLANE_PROBE { global: *; };\n")
  check_linker_flag(CXX "-Wl,--version-script=${probe_map}" VIDLANE_LINKER_VERSION_SCRIPT)
  check_linker_flag(CXX "-Wl,--no-undefined" VIDLANE_LINKER_NO_UNDEFINED)
  unset(probe_map)
endif()

# vidlane_export_map(<target> <map>): export what the version script names.
function(vidlane_export_map target map)
  if(VIDLANE_LINKER_VERSION_SCRIPT)
    target_link_options(${target} PRIVATE "-Wl,--version-script=${map}")
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${map})
  endif()
endfunction()

# vidlane_allow_undefined(<target>): the library calls functions that another
# library, linked beside it by the application, defines.
function(vidlane_allow_undefined target)
  if(APPLE)
    target_link_options(${target} PRIVATE "LINKER:-undefined,dynamic_lookup")
  endif()
endfunction()

# vidlane_no_undefined(<target>): every symbol must resolve when the library is
# linked. Not under sanitizers: clang links their runtimes into executables only,
# leaving shared objects to find them.
function(vidlane_no_undefined target)
  if(VIDLANE_LINKER_NO_UNDEFINED AND NOT VIDLANE_SANITIZE)
    target_link_options(${target} PRIVATE "-Wl,--no-undefined")
  endif()
endfunction()
