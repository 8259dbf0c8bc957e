# The SMC simulator's parsers of outside input: client requests and machine profiles.
if(TARGET tessary_smc)
  tessary_fuzz(smc_sim_request SOURCES ${CMAKE_SOURCE_DIR}/fuzz/smc_sim_request.cpp LIBS tessary_smc)
  tessary_fuzz(smc_profile SOURCES ${CMAKE_SOURCE_DIR}/fuzz/smc_profile.cpp LIBS tessary_smc)
endif()
