# Install: both libraries, the headers, a CMake package (find_package(Vidlane)
# gives Vidlane::vidlane and Vidlane::vidlane_session) and a pkg-config file for
# each library.
install(TARGETS vidlane EXPORT VidlaneTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/vidlane DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT VidlaneTargets NAMESPACE Vidlane:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Vidlane)

include(CMakePackageConfigHelpers)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/VidlaneConfig.cmake.in
  ${PROJECT_BINARY_DIR}/VidlaneConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Vidlane)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/VidlaneConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/VidlaneConfig.cmake
              ${PROJECT_BINARY_DIR}/VidlaneConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Vidlane)

# The pkg-config files find the prefix from where they lie, so the install stays
# relocatable whatever --prefix is given at install time.
file(RELATIVE_PATH VIDLANE_PC_UP /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" VIDLANE_PC_UP "${VIDLANE_PC_UP}")
foreach(pc vidlane vidlane_session)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/${pc}.pc.in ${PROJECT_BINARY_DIR}/${pc}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/${pc}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()
