# rangix_add_manpage(<target> DESCRIPTION <one line> [SECTION <n>]): the program's manual page, made by
# help2man from the built program's own --help and --version so that the page and the program cannot
# disagree. Built with the program (<build>/man/<target>.<n>), installed gzipped with the tools.
find_program(RANGIX_HELP2MAN help2man)
find_program(RANGIX_GZIP gzip)

function(rangix_add_manpage target)
    cmake_parse_arguments(arg "" "DESCRIPTION;SECTION" "" ${ARGN})
    if(NOT arg_SECTION)
        set(arg_SECTION 1)
    endif()
    if(NOT RANGIX_HELP2MAN OR NOT RANGIX_GZIP)
        message(STATUS "${target}: help2man or gzip missing, no manual page (scripts/setup.sh installs them)")
        return()
    endif()
    set(page ${PROJECT_BINARY_DIR}/man/${target}.${arg_SECTION})
    # help2man runs the program through cmake/ManPageHelp.sh, which shapes the help's examples and
    # wrapped notes into paragraphs, under the program's own name.
    set(help_dir ${PROJECT_BINARY_DIR}/man/help/${target})
    file(GENERATE OUTPUT ${help_dir}/${target}
        CONTENT "#!/bin/sh\nexec '${PROJECT_SOURCE_DIR}/cmake/ManPageHelp.sh' '$<TARGET_FILE:${target}>' ${target} \"$@\"\n"
        FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    # The program runs by its bare name, found on PATH, because its help shows the name it was invoked by
    # and the page must not show a path of the build tree. In a sanitized build a leak report at exit
    # would fail the page over what the help printed.
    add_custom_command(OUTPUT ${page} ${page}.gz
        COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
        COMMAND ${CMAKE_COMMAND} -E env "PATH=${help_dir}:$ENV{PATH}" ASAN_OPTIONS=detect_leaks=0
            ${RANGIX_HELP2MAN} --no-info --section=${arg_SECTION} --name=${arg_DESCRIPTION}
            --output=${page} $<TARGET_FILE_NAME:${target}>
        # -n: no name or time stamp inside, so that the same page gives the same bytes.
        COMMAND ${RANGIX_GZIP} -9 -n -f -k ${page}
        DEPENDS ${target} ${PROJECT_SOURCE_DIR}/cmake/ManPageHelp.sh
        COMMENT "Manual page ${target}(${arg_SECTION})"
        VERBATIM)
    add_custom_target(${target}_manpage ALL DEPENDS ${page} ${page}.gz)
    set_target_properties(${target} PROPERTIES RANGIX_MANPAGE ${page})
    install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${arg_SECTION} COMPONENT tools)
endfunction()
