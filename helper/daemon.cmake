# The helper executable com.orvane.Tessary.SMCHelper: the service front over the fan handler,
# with its two property lists embedded as ELF sections.
tessary_library(tessary_helper_delegate
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/SMCHelperDelegate.cpp
  PUBLIC_LIBS tessary_helper_wire tessary_xpc tessary_log)

set(TESSARY_HELPER_INFO_PLIST ${CMAKE_CURRENT_LIST_DIR}/Info.plist)
set(TESSARY_HELPER_LAUNCHD_PLIST ${CMAKE_CURRENT_LIST_DIR}/launchd.plist)

if(TARGET tessary_helper_handler AND TARGET tessary_smc)
  tessary_program(com.orvane.Tessary.SMCHelper
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/main.cpp ${CMAKE_CURRENT_LIST_DIR}/EmbeddedPlists.cpp
    LIBS tessary_helper_delegate tessary_helper_handler tessary_smc tessary_log)
  set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/EmbeddedPlists.cpp PROPERTIES
    COMPILE_DEFINITIONS "TESSARY_INFO_PLIST_PATH=\"${TESSARY_HELPER_INFO_PLIST}\";TESSARY_LAUNCHD_PLIST_PATH=\"${TESSARY_HELPER_LAUNCHD_PLIST}\""
    OBJECT_DEPENDS "${TESSARY_HELPER_INFO_PLIST};${TESSARY_HELPER_LAUNCHD_PLIST}")
else()
  message(STATUS "helper: fan handler or SMC client library missing; com.orvane.Tessary.SMCHelper not built")
endif()
