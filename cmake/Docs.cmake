# The API reference: target "docs" runs Doxygen over the installed headers (src/ without detail/, quarn/,
# the generated rangix/Version.h) into <build>/docs/api/html/index.html. An undocumented public name or a
# broken comment fails it. The test docs.ApiReference runs the same configuration into its own folder.
find_program(RANGIX_DOXYGEN doxygen)
if(NOT RANGIX_DOXYGEN)
    message(STATUS "doxygen missing: no API reference (scripts/setup.sh installs it)")
    return()
endif()

set(RANGIX_DOCS_INPUT
    "${PROJECT_SOURCE_DIR}/docs/api.md ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/quarn ${RANGIX_GENERATED_INCLUDE_DIR}/rangix")
set(RANGIX_DOCS_MAINPAGE ${PROJECT_SOURCE_DIR}/docs/api.md)
set(RANGIX_DOCS_STRIP "${PROJECT_SOURCE_DIR} ${RANGIX_GENERATED_INCLUDE_DIR}")
# The reference of the build, and one for the test, so that the test never writes where the target does.
set(RANGIX_DOCS_OUTPUT ${PROJECT_BINARY_DIR}/docs/test-api)
configure_file(${PROJECT_SOURCE_DIR}/docs/Doxyfile.in ${PROJECT_BINARY_DIR}/docs/Doxyfile.test @ONLY)
set(RANGIX_DOCS_OUTPUT ${PROJECT_BINARY_DIR}/docs/api)
configure_file(${PROJECT_SOURCE_DIR}/docs/Doxyfile.in ${PROJECT_BINARY_DIR}/docs/Doxyfile @ONLY)

file(GLOB_RECURSE documented_headers CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/*.h ${PROJECT_SOURCE_DIR}/quarn/*.h)
add_custom_command(OUTPUT ${RANGIX_DOCS_OUTPUT}/html/index.html
    COMMAND ${CMAKE_COMMAND} -E remove_directory ${RANGIX_DOCS_OUTPUT}
    COMMAND ${RANGIX_DOXYGEN} ${PROJECT_BINARY_DIR}/docs/Doxyfile
    DEPENDS ${documented_headers} ${PROJECT_SOURCE_DIR}/docs/api.md ${PROJECT_BINARY_DIR}/docs/Doxyfile
        ${RANGIX_GENERATED_INCLUDE_DIR}/rangix/Version.h
    COMMENT "API reference: ${RANGIX_DOCS_OUTPUT}/html/index.html"
    VERBATIM)
add_custom_target(docs DEPENDS ${RANGIX_DOCS_OUTPUT}/html/index.html)

if(RANGIX_BUILD_TESTS)
    add_test(NAME docs.ApiReference COMMAND ${RANGIX_DOXYGEN} ${PROJECT_BINARY_DIR}/docs/Doxyfile.test)
    set_tests_properties(docs.ApiReference PROPERTIES LABELS docs)
endif()
