# The helper's request decoding: framing, request bodies and the exporter's replies.
tessary_fuzz(helper_request SOURCES ${CMAKE_SOURCE_DIR}/fuzz/helper_request.cpp LIBS tessary_helper_wire)
