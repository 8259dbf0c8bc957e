# The fan curve JSON the helper accepts from its client.
if(TARGET tessary_helper_handler)
  tessary_fuzz(curve_decode SOURCES ${CMAKE_SOURCE_DIR}/fuzz/curve_decode.cpp LIBS tessary_helper_handler)
endif()
