# Run by CPack after the packages are built (CPACK_POST_BUILD_SCRIPTS): takes the ldconfig postinst and
# postrm that CPack gives every package with a shared library in /usr/lib out of the library package.
# dpkg's ldconfig trigger (packaging/library/triggers) refreshes the library cache instead, and a postrm
# would keep the package in dpkg's "config-files" state after it is removed, waiting for a purge.
foreach(deb ${CPACK_PACKAGE_FILES})
    get_filename_component(name ${deb} NAME)
    if(NOT name MATCHES "^${CPACK_DEBIAN_LIBRARY_PACKAGE_NAME}_")
        continue()
    endif()
    set(tree ${deb}.tree)
    file(REMOVE_RECURSE ${tree})
    execute_process(COMMAND dpkg-deb -R ${deb} ${tree} RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "dpkg-deb -R ${deb} failed")
    endif()
    file(REMOVE ${tree}/DEBIAN/postinst ${tree}/DEBIAN/postrm)
    execute_process(COMMAND dpkg-deb --root-owner-group -b ${tree} ${deb} OUTPUT_QUIET RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "dpkg-deb -b ${deb} failed")
    endif()
    file(REMOVE_RECURSE ${tree})
endforeach()
