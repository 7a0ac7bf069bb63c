# Carries the front-end themes inside the program.
#
# At build time the tool embed_themes (cmake/embed_themes.cpp) turns two folders into a generated C++ source,
# added to the library `core`, that defines the carried tree (src/themes/file_tree.hpp):
#   "2023" <- src/themes/carried/2023                 (holds only the empty file "y")
#   "2024" <- ${QUILLET_THEME_2024_DIR}               (default: src/themes/carried/2024, a plain page shell)
# The program needs nothing from the source tree at run time.
#
# Hook for a theme "2024" produced by another build step (the browser application built from web/), set
# before this file is included:
#   QUILLET_THEME_2024_DIR     the folder the step writes (index.html + assets/).
#   QUILLET_THEME_2024_STAMP   a file the step rewrites whenever the folder's content changes (for example the
#                              OUTPUT of its add_custom_command); the carried tree is regenerated when it does.
#   QUILLET_THEME_2024_TARGET  the target that runs the step; `core` is built after it.
# Files already present in the theme folders when CMake runs are tracked one by one as well, so an edit of
# the placeholder theme or of the 2023 folder regenerates the tree too.

set(QUILLET_THEMES_CARRIED_DIR ${PROJECT_SOURCE_DIR}/src/themes/carried)
if(NOT QUILLET_THEME_2024_DIR)
    set(QUILLET_THEME_2024_DIR ${QUILLET_THEMES_CARRIED_DIR}/2024)
endif()

add_executable(embed_themes ${CMAKE_CURRENT_LIST_DIR}/embed_themes.cpp)

file(GLOB_RECURSE QUILLET_THEME_FILES CONFIGURE_DEPENDS
     ${QUILLET_THEMES_CARRIED_DIR}/2023/*
     ${QUILLET_THEME_2024_DIR}/*)

set(QUILLET_THEMES_SOURCE ${CMAKE_BINARY_DIR}/generated/themes/carried_files.cpp)
add_custom_command(
    OUTPUT ${QUILLET_THEMES_SOURCE}
    COMMAND embed_themes ${QUILLET_THEMES_SOURCE}
            2023=${QUILLET_THEMES_CARRIED_DIR}/2023
            2024=${QUILLET_THEME_2024_DIR}
    DEPENDS embed_themes ${QUILLET_THEME_FILES} ${QUILLET_THEME_2024_STAMP}
    COMMENT "Embedding the carried themes"
    VERBATIM)

target_sources(core PRIVATE ${QUILLET_THEMES_SOURCE})
if(QUILLET_THEME_2024_TARGET)
    add_dependencies(core ${QUILLET_THEME_2024_TARGET})
endif()
