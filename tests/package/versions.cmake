# Script mode: every deliverable reports the project's version. EXPECTED is the version the build was
# configured with; PROGRAMS the installed programs (each prints "<name> <version>" for --version); PYTHON
# and PYTHONPATH, when given, the interpreter and the build tree's package.
function(expect_output what actual)
    string(STRIP "${actual}" actual)
    if(NOT actual STREQUAL "${EXPECTED}" AND NOT actual MATCHES "^[^ ]+ ${EXPECTED}$")
        message(FATAL_ERROR "${what} reports '${actual}', the project's version is ${EXPECTED}")
    endif()
endfunction()

foreach(program ${PROGRAMS})
    execute_process(COMMAND ${program} --version RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "${program} --version failed (${status}): ${err}")
    endif()
    get_filename_component(name ${program} NAME)
    if(NOT out MATCHES "^${name} ")
        message(FATAL_ERROR "${program} --version does not start with its name: ${out}")
    endif()
    expect_output("${name} --version" "${out}")
endforeach()

if(PYTHON)
    execute_process(COMMAND ${CMAKE_COMMAND} -E env PYTHONPATH=${PYTHONPATH}
            ${PYTHON} -c "import rangix; print(rangix.__version__)"
        RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "import rangix failed: ${err}")
    endif()
    expect_output("rangix.__version__" "${out}")
endif()
message(STATUS "every deliverable reports ${EXPECTED}")
