# `cmake --install` puts libvemo.so, vemo.h, a pkg-config file and a CMake
# package (find_package(vemo) -> vemo::vemo) under the prefix. Both package
# files locate the prefix relative to themselves, so an installed tree can be
# moved or installed with `cmake --install <build> --prefix <dir>`.
include(CMakePackageConfigHelpers)

set(VEMO_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/vemo)

install(TARGETS vemo EXPORT vemoTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT vemoTargets NAMESPACE vemo:: DESTINATION ${VEMO_CMAKE_DIR})

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/vemoConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/vemoConfig.cmake INSTALL_DESTINATION ${VEMO_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/vemoConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/vemoConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/vemoConfigVersion.cmake
        DESTINATION ${VEMO_CMAKE_DIR})

# pkg-config: the prefix as seen from the .pc file's own folder.
file(RELATIVE_PATH VEMO_PC_TO_PREFIX ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" VEMO_PC_TO_PREFIX "${VEMO_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/vemo.pc.in ${CMAKE_CURRENT_BINARY_DIR}/vemo.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/vemo.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
