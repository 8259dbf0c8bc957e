# Agent bridge: process start, stdio round trips, tool-call overhead and peak memory, each
# measured beside a baseline in the same run (bench/mcp.sh prints the ratios).
add_executable(bench_trivial_echo ${CMAKE_SOURCE_DIR}/bench/mcp/trivial_echo.c)
set_target_properties(bench_trivial_echo PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
tessary_bench(mcp SOURCES ${CMAKE_SOURCE_DIR}/bench/mcp/BridgeBenchmark.cpp
  LIBS tessary_mcp_core nlohmann_json::nlohmann_json)
add_dependencies(bench_mcp bench_trivial_echo tessary-mcp tessary-demo-host)
target_compile_definitions(bench_mcp PRIVATE TESSARY_BUILD_DIR="${CMAKE_BINARY_DIR}")
