# The application's service: snapshot write, get_history over 30 days through the agent socket
# beside a bare socket round trip, one sampler second, and resident memory after an hour of
# samples. bench/app.sh measures the running program's CPU share and memory.
if(TARGET tessary_app_core)
  tessary_bench(app SOURCES ${CMAKE_SOURCE_DIR}/bench/app/AppBench.cpp LIBS tessary_app_core)
endif()
