# The Debian package, built by CPack from what cmake/TessaryInstall.cmake installs:
#   cmake --build build/default && (cd build/default && cpack -G DEB)
# gives build/default/tessary_<version>-1_<arch>.deb. The version is the project's
# (project() in the top-level CMakeLists.txt); scripts/package-test.sh checks the package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tessary)
set(CPACK_PACKAGE_VENDOR Orvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${TESSARY_DEB_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "system monitor with fan control, AI agent bridge and widgets")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Binaries go into the package stripped, as dh_strip would leave them.
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_PACKAGE_NAME tessary)
# The "-1" revision makes this a Debian revision of the upstream version, which is why the
# changelog is changelog.Debian.gz (TessaryInstall.cmake writes it for TESSARY_DEB_VERSION).
set(CPACK_DEBIAN_PACKAGE_RELEASE ${TESSARY_DEB_REVISION})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TESSARY_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# CPack puts the summary above this text.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Tessary samples this machine (CPU, GPU, memory, temperatures, fans, battery,
disks, network, processes), keeps a history, and serves 17 tools to AI agents
through its MCP server tessary-mcp. Its fan-control helper runs as a
socket-activated system service and serves only the installed application.
Three desktop widgets are drawn by tessary-widget-host from the snapshot the
application writes.")
# Libraries come from the binaries (dpkg-shlibdeps); the rest is what the programs run or draw with:
# addgroup makes the helper socket's group, the fonts are the widgets'.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, fonts-dejavu-core, fonts-material-design-icons-iconfont")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-inter, fonts-quicksand")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_SOURCE_DIR}/packaging/debian/postinst
  ${CMAKE_SOURCE_DIR}/packaging/debian/prerm
  ${CMAKE_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
