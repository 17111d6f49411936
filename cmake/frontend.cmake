# The web pages the program embeds: the front end that Vite builds from frontend/ into the
# build folder, offline, whenever its sources or lock file change. `npm ci` (run by
# scripts/install-deps.sh) is the only step that reaches the registry. Without installed
# packages, or with HALVET_PLACEHOLDER_PAGES, the small placeholder pages are embedded
# instead, for C++-only work.
#
# Sets HALVET_WEB_DIR (the folder to pack) and HALVET_WEB_DEPENDS (what packing waits for).

option(HALVET_PLACEHOLDER_PAGES "Embed the placeholder pages instead of the built front end" OFF)
set(HALVET_FRONTEND_DIR ${CMAKE_SOURCE_DIR}/frontend)
find_program(HALVET_NPM npm)

set(halvet_use_placeholder ${HALVET_PLACEHOLDER_PAGES})
if(NOT halvet_use_placeholder AND (NOT HALVET_NPM OR NOT EXISTS ${HALVET_FRONTEND_DIR}/node_modules/.package-lock.json))
  message(WARNING "The front end's packages are not installed (run scripts/install-deps.sh): "
                  "embedding the placeholder pages")
  set(halvet_use_placeholder ON)
endif()

if(halvet_use_placeholder)
  set(HALVET_WEB_DIR ${CMAKE_SOURCE_DIR}/resources/placeholder-web)
  file(GLOB_RECURSE HALVET_WEB_DEPENDS CONFIGURE_DEPENDS ${HALVET_WEB_DIR}/*)
else()
  set(HALVET_WEB_DIR ${CMAKE_BINARY_DIR}/frontend-dist)
  file(GLOB_RECURSE halvet_frontend_sources CONFIGURE_DEPENDS
    ${HALVET_FRONTEND_DIR}/src/* ${HALVET_FRONTEND_DIR}/tools/*)
  set(halvet_frontend_stamp ${CMAKE_BINARY_DIR}/frontend-dist.stamp)
  add_custom_command(
    OUTPUT ${halvet_frontend_stamp}
    COMMAND ${CMAKE_COMMAND} -E env npm_config_offline=true
            ${HALVET_NPM} run --silent build -- --outDir ${HALVET_WEB_DIR} --emptyOutDir --logLevel warn
    COMMAND ${CMAKE_COMMAND} -E touch ${halvet_frontend_stamp}
    WORKING_DIRECTORY ${HALVET_FRONTEND_DIR}
    DEPENDS ${halvet_frontend_sources}
            ${HALVET_FRONTEND_DIR}/index.html ${HALVET_FRONTEND_DIR}/document-preview.html
            ${HALVET_FRONTEND_DIR}/package.json ${HALVET_FRONTEND_DIR}/package-lock.json
            ${HALVET_FRONTEND_DIR}/tsconfig.json ${HALVET_FRONTEND_DIR}/vite.config.ts
            ${HALVET_FRONTEND_DIR}/node_modules/.package-lock.json
    COMMENT "Building the web pages"
    VERBATIM)
  set(HALVET_WEB_DEPENDS ${halvet_frontend_stamp})
endif()
