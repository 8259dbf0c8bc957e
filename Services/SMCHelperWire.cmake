# The request and reply encoding of the helper's six operations, shared by the helper and
# its clients.
tessary_library(tessary_helper_wire
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/SMCHelperWire.cpp
  PUBLIC_LIBS tessary_xpc)
