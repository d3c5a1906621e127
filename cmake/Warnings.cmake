# Warnings are bugs: every target of the project gets the same set through this one function.
function(rangix_set_warnings target)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
        return()
    endif()
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
    if(RANGIX_WARNINGS_AS_ERRORS)
        target_compile_options(${target} PRIVATE -Werror)
    endif()
endfunction()

option(RANGIX_WARNINGS_AS_ERRORS "Treat compiler warnings as errors" OFF)
