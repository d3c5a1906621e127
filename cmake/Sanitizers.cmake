# Sanitizers are applied per target through rangix_apply_sanitizers(); RANGIX_SANITIZE picks them.
# Reports halt the program, so a test that triggers one fails.
function(rangix_apply_sanitizers target)
    if(NOT RANGIX_SANITIZE)
        return()
    endif()
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
        return()
    endif()
    list(JOIN RANGIX_SANITIZE "," sanitizers)
    set(flags -fsanitize=${sanitizers} -fno-omit-frame-pointer)
    # Reports need file and line; build types with debug information carry their own -g level (the test
    # command uses line tables only, which is all a report needs and much cheaper to compile).
    if(NOT CMAKE_BUILD_TYPE MATCHES "Deb")
        list(APPEND flags -g1)
    endif()
    if("undefined" IN_LIST RANGIX_SANITIZE)
        list(APPEND flags -fno-sanitize-recover=all)
    endif()
    # asio issues memory fences in its executor code, which ThreadSanitizer does not model; GCC warns about
    # each of them. The sockets used here are synchronous and never run that code.
    if("thread" IN_LIST RANGIX_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        list(APPEND flags -Wno-tsan)
    endif()
    # The sanitizers' instrumentation defeats GCC's flow analysis: it reports "may be used uninitialized" in
    # the standard library's regex (used by cxxopts) where the plain build sees nothing. The plain build
    # keeps the warning.
    if("address" IN_LIST RANGIX_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        list(APPEND flags -Wno-maybe-uninitialized)
    endif()
    target_compile_options(${target} PRIVATE ${flags})
    target_link_options(${target} PRIVATE -fsanitize=${sanitizers})
endfunction()

# Every target of the project: warnings and sanitizers in one call.
function(rangix_configure_target target)
    rangix_set_warnings(${target})
    rangix_apply_sanitizers(${target})
endfunction()
