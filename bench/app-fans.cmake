# A fan tool's whole road (bridge → application → helper → SMC write) against its hops alone.
# Needs the bundle, the helper and the simulator; runs as root (the helper's client rule).
if(TARGET tessary AND TARGET com.orvane.Tessary.SMCHelper)
  tessary_bench(app_fans SOURCES ${CMAKE_SOURCE_DIR}/bench/app-fans/FanRoundTripBench.cpp
    LIBS tessary_app_fans tessary_helper_wire tessary_smc nlohmann_json::nlohmann_json)
  target_compile_definitions(bench_app_fans PRIVATE TESSARY_BUILD_DIR="${CMAKE_BINARY_DIR}")
  add_dependencies(bench_app_fans TessaryApp com.orvane.Tessary.SMCHelper tessary-smc-sim)
endif()
