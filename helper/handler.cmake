# The fan logic of the helper: SMCHelperHandler (fan operations, curves, watchdog) and the curve
# format. The daemon around it lives in daemon.cmake.
if(NOT TARGET tessary_dispatch)
  add_subdirectory(${CMAKE_SOURCE_DIR}/platform/dispatch ${CMAKE_BINARY_DIR}/platform/dispatch)
endif()

tessary_library(tessary_helper_handler
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/SMCHelperHandler.cpp ${CMAKE_CURRENT_LIST_DIR}/FanCurve.cpp
          ${CMAKE_CURRENT_LIST_DIR}/HelperShutdown.cpp
  PUBLIC_LIBS tessary_smc_connection tessary_dispatch tessary_log tessary_base
  PRIVATE_LIBS nlohmann_json::nlohmann_json)
