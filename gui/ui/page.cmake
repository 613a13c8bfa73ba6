# Builds the page (gui/ui) with Node.js into a folder of the build; the target `tarvok_page` stands for it.
# A missing or too old Node.js stops the configuration with the reason.
set(TARVOK_NODE_MIN_VERSION 20.19)

function(tarvok_add_page out_dir)
  set(ui "${CMAKE_CURRENT_FUNCTION_LIST_DIR}")
  find_program(TARVOK_NODE node)
  find_program(TARVOK_NPM npm)
  if(NOT TARVOK_NODE OR NOT TARVOK_NPM)
    message(FATAL_ERROR "The page (gui/ui) is built with Node.js ${TARVOK_NODE_MIN_VERSION} or newer and npm, "
                        "which were not found on PATH. Install them and configure again.")
  endif()
  execute_process(COMMAND "${TARVOK_NODE}" --version OUTPUT_VARIABLE node_version
                  OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE node_failed)
  string(REGEX REPLACE "^v" "" node_version "${node_version}")
  if(node_failed OR node_version VERSION_LESS TARVOK_NODE_MIN_VERSION)
    message(FATAL_ERROR "The page (gui/ui) needs Node.js ${TARVOK_NODE_MIN_VERSION} or newer; "
                        "${TARVOK_NODE} is version '${node_version}'.")
  endif()

  file(GLOB_RECURSE page_sources CONFIGURE_DEPENDS "${ui}/src/*" "${ui}/public/*")
  list(FILTER page_sources EXCLUDE REGEX "\\.test\\.tsx?$|/src/test/")
  add_custom_command(
    OUTPUT "${out_dir}/index.html"
    COMMAND "${ui}/scripts/build-page.sh" "${out_dir}"
    DEPENDS ${page_sources} "${ui}/index.html" "${ui}/package.json" "${ui}/package-lock.json"
            "${ui}/vite.config.ts" "${ui}/scripts/build-page.sh" "${ui}/scripts/check-dist.mjs"
    COMMENT "Building the page (gui/ui)"
    VERBATIM)
  add_custom_target(tarvok_page DEPENDS "${out_dir}/index.html")
endfunction()
