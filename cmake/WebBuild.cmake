# Builds the browser application in web/ into ${CMAKE_BINARY_DIR}/theme-2024, which EmbedThemes.cmake carries
# as the theme "2024". The step runs whenever a file under web/src (or the build script, the package lists or
# the end-to-end word list it reads) changes; it installs the npm packages with `npm ci` first when
# web/node_modules is missing.
#
# Run as a script (cmake -DWEB_DIR=... -DNPM=... -P WebBuild.cmake) it only does that install.

if(CMAKE_SCRIPT_MODE_FILE)
    if(NOT EXISTS ${WEB_DIR}/node_modules)
        message(STATUS "Installing the front-end's npm packages")
        execute_process(COMMAND ${NPM} ci --no-audit --no-fund WORKING_DIRECTORY ${WEB_DIR}
                        RESULT_VARIABLE npm_result)
        if(NOT npm_result EQUAL 0)
            message(FATAL_ERROR "npm ci failed in ${WEB_DIR}")
        endif()
    endif()
    return()
endif()

find_program(QUILLET_NODE node)
find_program(QUILLET_NPM npm)
if(NOT QUILLET_NODE OR NOT QUILLET_NPM)
    message(WARNING "node and npm were not found: the program carries the placeholder theme 2024")
    return()
endif()

set(QUILLET_WEB_DIR ${PROJECT_SOURCE_DIR}/web)
set(QUILLET_THEME_2024_DIR ${CMAKE_BINARY_DIR}/theme-2024)
set(QUILLET_THEME_2024_STAMP ${CMAKE_BINARY_DIR}/theme-2024.stamp)
set(QUILLET_THEME_2024_TARGET web_theme)

file(GLOB_RECURSE QUILLET_WEB_SOURCES CONFIGURE_DEPENDS ${QUILLET_WEB_DIR}/src/*)

add_custom_command(
    OUTPUT ${QUILLET_THEME_2024_STAMP}
    COMMAND ${CMAKE_COMMAND} -DWEB_DIR=${QUILLET_WEB_DIR} -DNPM=${QUILLET_NPM} -P ${CMAKE_CURRENT_LIST_FILE}
    COMMAND ${QUILLET_NODE} build.mjs ${QUILLET_THEME_2024_DIR}
    COMMAND ${CMAKE_COMMAND} -E touch ${QUILLET_THEME_2024_STAMP}
    WORKING_DIRECTORY ${QUILLET_WEB_DIR}
    DEPENDS ${QUILLET_WEB_SOURCES} ${QUILLET_WEB_DIR}/build.mjs ${QUILLET_WEB_DIR}/package.json
            ${QUILLET_WEB_DIR}/package-lock.json ${PROJECT_SOURCE_DIR}/src/e2e/words.txt
    COMMENT "Building the browser front-end"
    VERBATIM)
add_custom_target(web_theme DEPENDS ${QUILLET_THEME_2024_STAMP})
