# Installs the two headers, the demonstration and a CMake package, so that
# another project can write
#   find_package(counted_ptr CONFIG REQUIRED)
#   target_link_libraries(app PRIVATE counted_ptr::counted_ptr)
# The installed target names only the install tree, never this source tree.
include(CMakePackageConfigHelpers)

set(COUNTED_PTR_CMAKE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/counted_ptr")

install(TARGETS counted_ptr EXPORT counted_ptr_targets)
install(FILES "${PROJECT_SOURCE_DIR}/src/counted_pointer.hpp" "${PROJECT_SOURCE_DIR}/src/tracer_element.hpp"
        DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/counted_ptr")
install(FILES "${PROJECT_SOURCE_DIR}/LICENSE" DESTINATION "${CMAKE_INSTALL_DOCDIR}")
if(TARGET counted_ptr_demo)
  install(TARGETS counted_ptr_demo RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
endif()

install(
  EXPORT counted_ptr_targets
  NAMESPACE counted_ptr::
  FILE counted_ptr-targets.cmake
  DESTINATION "${COUNTED_PTR_CMAKE_DIR}")
configure_package_config_file("${CMAKE_CURRENT_LIST_DIR}/counted_ptr-config.cmake.in"
                              "${PROJECT_BINARY_DIR}/counted_ptr-config.cmake" INSTALL_DESTINATION "${COUNTED_PTR_CMAKE_DIR}")
write_basic_package_version_file("${PROJECT_BINARY_DIR}/counted_ptr-config-version.cmake"
                                 COMPATIBILITY SameMajorVersion ARCH_INDEPENDENT)
install(FILES "${PROJECT_BINARY_DIR}/counted_ptr-config.cmake" "${PROJECT_BINARY_DIR}/counted_ptr-config-version.cmake"
        DESTINATION "${COUNTED_PTR_CMAKE_DIR}")
