# Fan helper: the SMC record path, the CPU temperature search (in process and through the
# simulator socket) and one curve tick.
if(TARGET tessary_helper_handler AND TARGET tessary_smc)
  tessary_bench(helper SOURCES ${CMAKE_CURRENT_LIST_DIR}/helper/HelperBench.cpp
                LIBS tessary_helper_handler tessary_smc)
endif()
