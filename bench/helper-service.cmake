# The helper's service front: getVersion round trip against a bare socket echo, and the
# helper's resident memory idle and under 8 clients. Needs the helper, simulator and client.
if(TARGET com.orvane.Tessary.SMCHelper)
  tessary_bench(helper_service SOURCES ${CMAKE_SOURCE_DIR}/bench/helper-service/HelperServiceBench.cpp
    LIBS tessary_helper_wire nlohmann_json::nlohmann_json)
  target_compile_definitions(bench_helper_service PRIVATE TESSARY_BUILD_DIR="${CMAKE_BINARY_DIR}")
  add_dependencies(bench_helper_service com.orvane.Tessary.SMCHelper tessary-smc-sim tessary-fanctl)
endif()
