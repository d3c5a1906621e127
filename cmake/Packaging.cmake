# Debian packages by CPack (`cpack -G DEB` in a build configured with RANGIX_DEBIAN_PACKAGES, which
# scripts/package.sh does), one per install component:
#
#   librangix<major>  "library"  the shared library (soname libRangix.so.<major>)
#   librangix-dev     "dev"      headers, CMake package, the unversioned .so link, examples
#   rangix-tools      "tools"    the programs and their manual pages
#   python3-rangix    "python"   the Python package for Debian's python3
#
# Every package version is the project version with the Debian revision RANGIX_DEBIAN_REVISION; the
# packages built on the library depend on exactly that version of it.
set(RANGIX_PACKAGE_MAINTAINER "Rangix developers <rangix@example.org>" CACHE STRING
    "Maintainer field of the Debian packages")
set(RANGIX_DEBIAN_REVISION 1 CACHE STRING "Debian revision of the packages")
set(RANGIX_DEBIAN_VERSION ${PROJECT_VERSION}-${RANGIX_DEBIAN_REVISION})

set(library_package librangix${PROJECT_VERSION_MAJOR})
set(package_of_library ${library_package})
set(package_of_dev librangix-dev)
set(package_of_tools rangix-tools)
set(package_of_python python3-rangix)
set(components library dev)
if(TARGET cloudconv OR TARGET velkasim)
    list(APPEND components tools)
endif()
if(TARGET rangix_python)
    list(APPEND components python)
endif()

if(RANGIX_DEBIAN_PACKAGES)
    # Debian policy: each package carries its copyright and changelog in /usr/share/doc/<package>.
    configure_file(${PROJECT_SOURCE_DIR}/packaging/copyright ${PROJECT_BINARY_DIR}/packaging/copyright @ONLY)
    string(TIMESTAMP RANGIX_PACKAGE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
    configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in ${PROJECT_BINARY_DIR}/packaging/changelog
        @ONLY)
    execute_process(COMMAND gzip -9 -n -f -k ${PROJECT_BINARY_DIR}/packaging/changelog
        RESULT_VARIABLE gzip_status)
    if(NOT gzip_status EQUAL 0)
        message(FATAL_ERROR "gzip of the Debian changelog failed")
    endif()
    foreach(component ${components})
        install(FILES ${PROJECT_BINARY_DIR}/packaging/copyright
            DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package_of_${component}} COMPONENT ${component})
        install(FILES ${PROJECT_BINARY_DIR}/packaging/changelog.gz
            DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package_of_${component}}
            RENAME changelog.Debian.gz COMPONENT ${component})
    endforeach()
endif()

# The examples travel with the development files and build against them on their own.
install(FILES ${PROJECT_SOURCE_DIR}/examples/CMakeLists.txt
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package_of_dev}/examples COMPONENT dev)
file(GLOB example_sources ${PROJECT_SOURCE_DIR}/examples/*.cpp ${PROJECT_SOURCE_DIR}/examples/*.h)
install(FILES ${example_sources}
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package_of_dev}/examples COMPONENT dev)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME rangix)
set(CPACK_PACKAGE_VENDOR "Rangix developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${RANGIX_PACKAGE_MAINTAINER})
# Each package's description below begins with its own synopsis line; no common one is put before it.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_COMPONENTS_ALL ${components})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${RANGIX_DEBIAN_REVISION})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${RANGIX_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# dpkg-shlibdeps finds our own library in the build tree; the Depends on it are set exactly below.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/src)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_LIBRARY_PACKAGE_NAME ${library_package})
set(CPACK_DEBIAN_LIBRARY_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# The library cache is refreshed by dpkg's ldconfig trigger, not by maintainer scripts that call ldconfig.
# CPack writes those when none are given, and any postrm keeps a removed package in dpkg's "config-files"
# state: the built package has them taken out again, so that `apt-get remove` leaves nothing behind.
set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/library/triggers)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/library/DropMaintainerScripts.cmake)
set(CPACK_DEBIAN_LIBRARY_DESCRIPTION "SDK for Velka scanning laser range finders (shared library)
libRangix configures Velka scanners over UDP, decodes their measurement stream
into calibrated point clouds frame by frame, records and plays back the raw
stream, and reads and writes .bin and PCD point-cloud files.")

set(exact_library "${library_package} (= ${RANGIX_DEBIAN_VERSION})")
set(CPACK_DEBIAN_DEV_PACKAGE_NAME ${package_of_dev})
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
# What the installed headers include: Eigen, Boost (uuid, signals2) and standalone asio (quarn's UDP
# client); fmt, spdlog and toml++, which the CMake package also finds.
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS
    "${exact_library}, libasio-dev, libeigen3-dev, libboost-dev, libfmt-dev, libspdlog-dev, libtomlplusplus-dev")
set(CPACK_DEBIAN_DEV_DESCRIPTION "SDK for Velka scanning laser range finders (development files)
Headers, the CMake package (find_package(Rangix) gives Rangix::Rangix) and
example programs of libRangix.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME ${package_of_tools})
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION science)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "${exact_library}")
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "converter and scanner simulator for Velka laser range finders
cloudconv converts recordings of Velka scanners into per-frame point-cloud
files; velkasim simulates a scanner for tests and demonstrations.")

set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME ${package_of_python})
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
# The extension is built for one interpreter version.
get_property(python_version GLOBAL PROPERTY RANGIX_PYTHON_VERSION)
set(python_depends "python3-numpy")
if(python_version)
    string(REPLACE "." ";" python_parts ${python_version})
    list(GET python_parts 0 python_major)
    list(GET python_parts 1 python_minor)
    math(EXPR python_next "${python_minor} + 1")
    set(python_depends "python3 (>= ${python_version}), python3 (<< ${python_major}.${python_next}), ${python_depends}")
endif()
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "${exact_library}, ${python_depends}")
# rangix.plot and rangix.render draw with matplotlib; the rest of the package does without it.
set(CPACK_DEBIAN_PYTHON_PACKAGE_RECOMMENDS "python3-matplotlib")
set(CPACK_DEBIAN_PYTHON_DESCRIPTION "SDK for Velka scanning laser range finders (Python 3)
The Python package rangix reads recordings and point-cloud files into numpy
arrays and drives live scanners and playback devices.")

include(CPack)
