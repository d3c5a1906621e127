# rangix_install_program(<target> DESCRIPTION <one line>): installs a program of the project with the tools
# (COMPONENT tools), makes its manual page from its own --help and --version, and lists it among the
# programs whose version and manual page the tests check. One call per program.
include(ManPages)

function(rangix_install_program target)
    cmake_parse_arguments(arg "" "DESCRIPTION" "" ${ARGN})
    if(NOT arg_DESCRIPTION)
        message(FATAL_ERROR "rangix_install_program(${target}) needs a DESCRIPTION for its manual page")
    endif()
    # Installed beside the library, the program finds it wherever the prefix is; a Debian package finds it
    # in the system's library directory instead and carries no search path.
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
    install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
    rangix_add_manpage(${target} DESCRIPTION "${arg_DESCRIPTION}")
    set_property(GLOBAL APPEND PROPERTY RANGIX_INSTALLED_PROGRAMS ${target})
endfunction()
