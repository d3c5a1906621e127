# Installs the library, its public headers under rangix/ (detail/ headers stay private), the header-defined
# foundation under quarn/, and a CMake package: find_package(Rangix) gives Rangix::Rangix.
#
# Every rule names its component, one per Debian package (cmake/Packaging.cmake): "library" the shared
# library alone, "dev" what building against it needs, "tools" the programs, "python" the Python package.
include(CMakePackageConfigHelpers)

set(RANGIX_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Rangix)

install(TARGETS Rangix quarn
    EXPORT RangixTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library NAMELINK_COMPONENT dev
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT library
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

install(DIRECTORY ${PROJECT_SOURCE_DIR}/src/
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/rangix
    COMPONENT dev
    FILES_MATCHING PATTERN "*.h"
    PATTERN "detail" EXCLUDE)

install(FILES ${RANGIX_GENERATED_INCLUDE_DIR}/rangix/Version.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/rangix
    COMPONENT dev)

install(DIRECTORY ${PROJECT_SOURCE_DIR}/quarn/
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quarn
    COMPONENT dev
    FILES_MATCHING PATTERN "*.h")

install(EXPORT RangixTargets
    NAMESPACE Rangix::
    DESTINATION ${RANGIX_CMAKE_DIR}
    COMPONENT dev)

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/RangixConfig.cmake.in
    ${PROJECT_BINARY_DIR}/RangixConfig.cmake
    INSTALL_DESTINATION ${RANGIX_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/RangixConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/RangixConfig.cmake ${PROJECT_BINARY_DIR}/RangixConfigVersion.cmake
    DESTINATION ${RANGIX_CMAKE_DIR}
    COMPONENT dev)
