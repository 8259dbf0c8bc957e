# The application's collectors: one sample() of this machine (what the sampler pays every
# second) and one of the fixture laptop, whose tree has every kind of source.
if(TARGET tessary_app_collectors)
  tessary_bench(collectors SOURCES ${CMAKE_SOURCE_DIR}/bench/collectors/CollectorsBench.cpp
                LIBS tessary_app_collectors)
  target_compile_definitions(bench_collectors PRIVATE TESSARY_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
endif()
