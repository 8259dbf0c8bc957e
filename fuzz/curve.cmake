# The fan curve JSON the helper accepts from its client. The decoder is compiled into the
# target itself so that libFuzzer's coverage sees the JSON parsing, not just this file.
tessary_fuzz(curve_decode
  SOURCES ${CMAKE_SOURCE_DIR}/fuzz/curve_decode.cpp ${CMAKE_SOURCE_DIR}/helper/FanCurve.cpp
  LIBS nlohmann_json::nlohmann_json)
