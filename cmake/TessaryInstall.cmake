# What `cmake --install` lays out (with DESTDIR and a prefix; the Debian package uses /usr).
# The layout is documented in docs/install.md and listed in packaging/layout.txt, which the
# package test compares with the package's contents.
#
#   /opt/Tessary/Tessary.app              the application bundle (always here: the helper
#                                          serves exactly its Contents/MacOS/Tessary)
#   <prefix>/bin                          tessary, tessary-mcp, tessary-open and
#                                          tessary-widget-host as links into the bundle;
#                                          tessary-fanctl and tessary-smc-sim themselves
#   /lib/systemd/system                   the helper's socket and service units
#   <prefix>/lib/systemd/user             tessary.service, Tessary in each user's session
#   <prefix>/share/applications           com.orvane.Tessary.desktop (tessary-open -b),
#                                         com.orvane.Tessary.Widgets.desktop (the desktop widgets)
#   <prefix>/share/tessary/smc-profiles   the simulator's machine profiles
#   <prefix>/share/man/man1, doc/tessary  manual pages, copyright, changelog, docs, examples
include(GNUInstallDirs)

# Fixed, not a setting: the helper's units, the user unit and the desktop entry name this path,
# and the helper serves the executable at exactly this place.
set(TESSARY_BUNDLE_INSTALL_DIR "/opt/Tessary/Tessary.app")
set(TESSARY_SYSTEMD_SYSTEM_UNIT_DIR "/lib/systemd/system" CACHE PATH
  "Where the helper's systemd units are installed")
# Not CMAKE_INSTALL_LIBDIR: a multiarch libdir is no place for units.
set(TESSARY_SYSTEMD_USER_UNIT_DIR "lib/systemd/user" CACHE PATH
  "Where Tessary's systemd user unit is installed (relative: under the prefix)")

set(tessary_bundle_contents "${TESSARY_BUNDLE_INSTALL_DIR}/Contents")
set(tessary_package_files "${CMAKE_BINARY_DIR}/packaging")
set(tessary_doc_dir "${CMAKE_INSTALL_DATADIR}/doc/tessary")

find_program(TESSARY_GZIP gzip REQUIRED)

# Manual pages and the Debian changelog are installed compressed with -9n (no name, no time),
# so the package's bytes depend on the sources only.
# The Debian revision of the project version; the package (TessaryPackaging.cmake) and its
# changelog take both from here.
set(TESSARY_DEB_REVISION 1)
set(TESSARY_DEB_VERSION "${PROJECT_VERSION}-${TESSARY_DEB_REVISION}")
set(TESSARY_DEB_MAINTAINER "Tessary Maintainers <tessary@orvane.example>" CACHE STRING
  "Maintainer of the Debian package")
configure_file(${CMAKE_SOURCE_DIR}/packaging/debian/changelog.in
  ${tessary_package_files}/configured/changelog.Debian @ONLY)
set(tessary_man_pages tessary tessary-mcp tessary-open tessary-fanctl tessary-smc-sim tessary-widget-host)
set(tessary_compressed "${tessary_package_files}/changelog.Debian.gz")
# gzip replaces its input by the compressed file, so it gets a copy.
add_custom_command(OUTPUT ${tessary_package_files}/changelog.Debian.gz
  COMMAND ${CMAKE_COMMAND} -E copy ${tessary_package_files}/configured/changelog.Debian ${tessary_package_files}/changelog.Debian
  COMMAND ${TESSARY_GZIP} -9nf ${tessary_package_files}/changelog.Debian
  DEPENDS ${tessary_package_files}/configured/changelog.Debian
  VERBATIM)
foreach(page IN LISTS tessary_man_pages)
  set(gz ${tessary_package_files}/man/${page}.1.gz)
  add_custom_command(OUTPUT ${gz}
    COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/packaging/man/${page}.1 ${tessary_package_files}/man/${page}.1
    COMMAND ${TESSARY_GZIP} -9nf ${tessary_package_files}/man/${page}.1
    DEPENDS ${CMAKE_SOURCE_DIR}/packaging/man/${page}.1
    VERBATIM)
  list(APPEND tessary_compressed ${gz})
endforeach()
add_custom_target(tessary_package_files ALL DEPENDS ${tessary_compressed})

# Installs a built program under another name (the bundle's executable is "Tessary"), stripped
# like install(TARGETS) strips when asked to (cmake --install --strip, CPack).
function(tessary_install_program_as target destination name)
  install(PROGRAMS $<TARGET_FILE:${target}> DESTINATION ${destination} RENAME ${name})
  if(IS_ABSOLUTE "${destination}")
    set(installed "\$ENV{DESTDIR}${destination}/${name}")
  else()
    set(installed "\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${destination}/${name}")
  endif()
  install(CODE "if(CMAKE_INSTALL_DO_STRIP)
  execute_process(COMMAND \"${CMAKE_STRIP}\" \"${installed}\" COMMAND_ERROR_IS_FATAL ANY)
endif()")
endfunction()

# A symbolic link at <prefix>/DIR/NAME to TARGET, made at install time (so under DESTDIR).
function(tessary_install_link dir name target)
  install(CODE "set(link \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${dir}/${name}\")
file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${dir}\")
message(STATUS \"Installing: \${link} -> ${target}\")
file(CREATE_LINK \"${target}\" \"\${link}\" SYMBOLIC)")
endfunction()

# The application bundle. Its Info.plist and executable names are the ones the build's own
# Tessary.app holds (app/program), so the installed bundle is that bundle.
install(FILES ${CMAKE_BINARY_DIR}/Tessary.app/Contents/Info.plist DESTINATION ${tessary_bundle_contents})
tessary_install_program_as(tessary ${tessary_bundle_contents}/MacOS Tessary)
# The bridge finds its application as the bundle it lies in, and tessary-open beside itself.
install(TARGETS tessary-mcp tessary-open tessary-widget-host RUNTIME DESTINATION ${tessary_bundle_contents}/MacOS)
# The widget host loads the extension from the bundle's PlugIns folder beside its own.
install(TARGETS TessaryWidgets LIBRARY DESTINATION ${tessary_bundle_contents}/PlugIns
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
# The helper where its service unit starts it, as a privileged helper inside the bundle.
install(TARGETS com.orvane.Tessary.SMCHelper RUNTIME DESTINATION ${tessary_bundle_contents}/Library/LaunchServices)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/share/curves DESTINATION ${tessary_bundle_contents}/Resources)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/fonts.txt DESTINATION ${tessary_bundle_contents}/Resources)

# Commands on the PATH. The bundle's programs are linked, not copied: the helper serves the
# bundle's Tessary only, and the bridge and widget host find what they need through the
# bundle they run from.
tessary_install_link(${CMAKE_INSTALL_BINDIR} tessary ${tessary_bundle_contents}/MacOS/Tessary)
foreach(program tessary-mcp tessary-open tessary-widget-host)
  tessary_install_link(${CMAKE_INSTALL_BINDIR} ${program} ${tessary_bundle_contents}/MacOS/${program})
endforeach()
install(TARGETS tessary-fanctl tessary-smc-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# tessary-smc-sim looks for its profiles in <prefix>/share/tessary/smc-profiles beside
# <prefix>/bin; the bundle's resources point there.
install(DIRECTORY ${CMAKE_SOURCE_DIR}/share/smc-profiles DESTINATION ${CMAKE_INSTALL_DATADIR}/tessary)
install(CODE "set(link \"\$ENV{DESTDIR}${tessary_bundle_contents}/Resources/smc-profiles\")
file(MAKE_DIRECTORY \"\$ENV{DESTDIR}${tessary_bundle_contents}/Resources\")
message(STATUS \"Installing: \${link}\")
file(CREATE_LINK \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/tessary/smc-profiles\" \"\${link}\" SYMBOLIC)")

# Services: the helper for the system (socket-activated), Tessary for each user's session.
install(FILES
  ${CMAKE_SOURCE_DIR}/helper/systemd/com.orvane.Tessary.SMCHelper.socket
  ${CMAKE_SOURCE_DIR}/helper/systemd/com.orvane.Tessary.SMCHelper.service
  DESTINATION ${TESSARY_SYSTEMD_SYSTEM_UNIT_DIR})
install(FILES ${CMAKE_SOURCE_DIR}/packaging/systemd/tessary.service DESTINATION ${TESSARY_SYSTEMD_USER_UNIT_DIR})
install(FILES ${CMAKE_SOURCE_DIR}/packaging/com.orvane.Tessary.desktop
  ${CMAKE_SOURCE_DIR}/packaging/com.orvane.Tessary.Widgets.desktop
  DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)

# Documentation.
install(FILES ${tessary_package_files}/changelog.Debian.gz ${CMAKE_SOURCE_DIR}/packaging/debian/copyright
  ${CMAKE_SOURCE_DIR}/docs/install.md ${CMAKE_SOURCE_DIR}/docs/helper-service.md
  ${CMAKE_SOURCE_DIR}/docs/agent-bridge.md ${CMAKE_SOURCE_DIR}/docs/fan-tools.md
  DESTINATION ${tessary_doc_dir})
install(DIRECTORY ${CMAKE_SOURCE_DIR}/packaging/examples/ DESTINATION ${tessary_doc_dir}/examples)
foreach(page IN LISTS tessary_man_pages)
  install(FILES ${tessary_package_files}/man/${page}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()
install(FILES ${CMAKE_SOURCE_DIR}/packaging/debian/tessary.lintian-overrides
  DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME tessary)
