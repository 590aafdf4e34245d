# The files every platform's program compiles in: the page, the bridge's page side and the icons. Each
# platform adds its channel's own script.
set(KIRU_PAGE_ASSET_FILES
  frontend/index.html
  frontend/app.js
  frontend/markdown.js
  frontend/vendor/markdown-it.js
  frontend/vendor/prism.js
  src/bridge/page_side.js
  icons/icon-256.png
  icons/icon-32.png)

# Writes `output`, a C++ source of `files` (paths under the source tree) as byte arrays (embed_assets.cmake),
# again whenever one of them changes.
function(kiru_embed_assets output files)
  set(deps "")
  foreach(f IN LISTS files)
    list(APPEND deps ${CMAKE_SOURCE_DIR}/${f})
  endforeach()
  string(REPLACE ";" "|" list "${files}")
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DOUT=${output} -DROOT=${CMAKE_SOURCE_DIR} "-DFILES=${list}"
            -P ${CMAKE_SOURCE_DIR}/cmake/embed_assets.cmake
    DEPENDS ${deps} ${CMAKE_SOURCE_DIR}/cmake/embed_assets.cmake
    COMMENT "Embedding page assets"
    VERBATIM)
endfunction()
