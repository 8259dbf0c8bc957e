# The application reads one kind of outside input on its agent socket: request lines.
if(TARGET tessary_app_core)
  tessary_fuzz(app_request SOURCES ${CMAKE_SOURCE_DIR}/fuzz/app_request.cpp LIBS tessary_app_core)
endif()
