# Widget extension: snapshot load and decode, view-tree building.
if(TARGET tessary_widgets)
  tessary_bench(widgets SOURCES ${CMAKE_SOURCE_DIR}/bench/widgets/WidgetsBench.cpp LIBS tessary_widgets)
  target_compile_definitions(bench_widgets PRIVATE TESSARY_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
endif()
