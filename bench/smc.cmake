# The SMC simulator: in-process calls, calls through the daemon's socket against a bare Unix
# socket round trip of the same size, and the 58-call temperature search shape.
if(TARGET tessary_smc)
  tessary_bench(smc SOURCES ${CMAKE_SOURCE_DIR}/bench/smc/SMCBench.cpp LIBS tessary_smc)
endif()
