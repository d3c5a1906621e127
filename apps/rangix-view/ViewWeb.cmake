# The page: index.html, its module and style sheet, plus three.js from the npm package `three`, installed with npm ci
# from the committed package.json and package-lock.json into the build tree (never from a CDN). The
# program finds the page in "web" beside itself, or in share/rangix/view of the installed tree.
set(view_web_dir ${CMAKE_CURRENT_BINARY_DIR}/web)
set(view_npm_dir ${CMAKE_CURRENT_BINARY_DIR}/npm)
file(MAKE_DIRECTORY ${view_npm_dir})
set(view_page_files index.html viewer.js viewer.css)

set(view_page_outputs)
foreach(file ${view_page_files})
    add_custom_command(OUTPUT ${view_web_dir}/${file}
        COMMAND ${CMAKE_COMMAND} -E copy_if_different ${CMAKE_CURRENT_SOURCE_DIR}/web/${file} ${view_web_dir}/${file}
        DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/web/${file}
        COMMENT "rangix-view page: ${file}")
    list(APPEND view_page_outputs ${view_web_dir}/${file})
endforeach()

find_program(RANGIX_NPM npm)
set(view_three_outputs ${view_web_dir}/vendor/three.module.js ${view_web_dir}/vendor/OrbitControls.js)
if(RANGIX_NPM)
    add_custom_command(OUTPUT ${view_three_outputs}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${view_npm_dir} ${view_web_dir}/vendor
        COMMAND ${CMAKE_COMMAND} -E copy_if_different ${CMAKE_CURRENT_SOURCE_DIR}/web/package.json
            ${CMAKE_CURRENT_SOURCE_DIR}/web/package-lock.json ${view_npm_dir}
        COMMAND ${RANGIX_NPM} ci --no-audit --no-fund --silent
        COMMAND ${CMAKE_COMMAND} -E copy ${view_npm_dir}/node_modules/three/build/three.module.js
            ${view_web_dir}/vendor/three.module.js
        COMMAND ${CMAKE_COMMAND} -DIN=${view_npm_dir}/node_modules/three/examples/jsm/controls/OrbitControls.js
            -DOUT=${view_web_dir}/vendor/OrbitControls.js -P ${CMAKE_CURRENT_SOURCE_DIR}/VendorImport.cmake
        WORKING_DIRECTORY ${view_npm_dir}
        DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/web/package.json ${CMAKE_CURRENT_SOURCE_DIR}/web/package-lock.json
            ${CMAKE_CURRENT_SOURCE_DIR}/VendorImport.cmake
        COMMENT "rangix-view page: three.js from npm")
else()
    message(WARNING "rangix-view: npm not found; the page is built without three.js (run scripts/setup.sh)")
    set(view_three_outputs)
endif()

add_custom_target(rangix_view_web ALL DEPENDS ${view_page_outputs} ${view_three_outputs})
add_dependencies(rangix-view rangix_view_web)

install(FILES ${view_page_outputs} DESTINATION ${CMAKE_INSTALL_DATADIR}/rangix/view COMPONENT tools)
if(view_three_outputs)
    install(FILES ${view_three_outputs} DESTINATION ${CMAKE_INSTALL_DATADIR}/rangix/view/vendor COMPONENT tools)
endif()
