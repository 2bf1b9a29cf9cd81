# What `cmake --install` puts under the prefix, and the Debian package made of
# it (cpack, `make package`). Only the two programs of the application are
# installed; tests, benchmarks and the backend stand-in never are.
#   <prefix>/lib/velmora/velmora, velmora_kb   the shell finds the service beside itself
#   <prefix>/bin/velmora                       a link to the shell
#   <prefix>/share/applications/velmora.desktop, hicolor icon, README.md
set(VELMORA_PROGRAM_DIR lib/velmora)
install(TARGETS velmora velmora_kb RUNTIME DESTINATION ${VELMORA_PROGRAM_DIR})

# A relative link, right under any prefix.
set(VELMORA_LINK ${CMAKE_BINARY_DIR}/install/velmora)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/install)
file(CREATE_LINK ../${VELMORA_PROGRAM_DIR}/velmora ${VELMORA_LINK} SYMBOLIC)
install(FILES ${VELMORA_LINK} DESTINATION bin)

# The desktop entry names the installed link by its full path, the prefix
# being the one of this install (a per-user prefix needs no PATH entry).
set(VELMORA_DESKTOP_IN ${CMAKE_SOURCE_DIR}/shell/data/velmora.desktop.in)
set(VELMORA_DESKTOP ${CMAKE_BINARY_DIR}/install/velmora.desktop)
install(CODE "set(VELMORA_PROGRAM \"\${CMAKE_INSTALL_PREFIX}/bin/velmora\")
configure_file(\"${VELMORA_DESKTOP_IN}\" \"${VELMORA_DESKTOP}\" @ONLY)")
install(FILES ${VELMORA_DESKTOP} DESTINATION share/applications)
install(FILES ${CMAKE_SOURCE_DIR}/shell/data/velmora.svg DESTINATION share/icons/hicolor/scalable/apps)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION share/doc/velmora)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velmora)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Velmora desktop client with a local knowledge base")
set(CPACK_PACKAGE_DESCRIPTION "The Velmora desktop shell (window, tray, updates of its services) and \
velmora_kb, its knowledge-base service: SQLite with vector search, imports of text, web pages and feeds, \
embeddings and language models over OpenAI-compatible APIs.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Velmora developers <dev@velmora.app>")
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://velmora.app")
# Dependencies from the programs' libraries; the tools the shell runs only
# for some features are recommended. The shell loads libcurl at its first
# request (common/src/curl_api.hpp), which shlibdeps cannot see: it is named
# here, at the first version that takes every option the client sets.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4 (>= 7.85.0)")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS ffmpeg)
include(CPack)
