# Widget drawing: time per widget and family at 2x, layout included. Peak memory of the
# host drawing all eighteen pictures: bench/render/peak-memory.sh.
tessary_bench(render SOURCES ${CMAKE_CURRENT_LIST_DIR}/render/RenderBench.cpp
  LIBS tessary_widget_render tessary_widgets)
target_compile_definitions(bench_render PRIVATE TESSARY_BENCH_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
