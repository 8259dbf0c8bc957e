# Run by CTest with cmake -P: configures three small projects that declare their targets with
# the build's own functions, and checks which configure and which stop, and why.
# Inputs: TESSARY_CMAKE_DIR (the project's cmake/), WORK_DIR, GENERATOR.

set(failures)

# write_project(NAME HELPER_LINKS EXTRA_FOLDER): a tree with platform/base, Services, mcp and
# helper; the helper program links HELPER_LINKS; EXTRA_FOLDER gets a CMakeLists.txt that no
# parent adds, when given.
function(write_project name helper_links extra_folder)
  set(dir ${WORK_DIR}/${name})
  file(REMOVE_RECURSE ${dir})
  file(WRITE ${dir}/CMakeLists.txt "cmake_minimum_required(VERSION 3.25)
project(Probe LANGUAGES CXX)
list(APPEND CMAKE_MODULE_PATH ${TESSARY_CMAKE_DIR})
include(TessaryBuild)
add_subdirectory(platform/base)
add_subdirectory(Services)
add_subdirectory(mcp)
add_subdirectory(helper)
tessary_check_folders(platform Services mcp helper)
")
  file(WRITE ${dir}/platform/base/CMakeLists.txt "tessary_library(probe_base SOURCES Base.cpp)\n")
  file(WRITE ${dir}/platform/base/Base.cpp "int probeBase() { return 1; }\n")
  file(WRITE ${dir}/Services/CMakeLists.txt "tessary_library(probe_services SOURCES Shared.cpp PUBLIC_LIBS probe_base)\n")
  file(WRITE ${dir}/Services/Shared.cpp "int probeShared() { return 2; }\n")
  file(WRITE ${dir}/mcp/CMakeLists.txt "tessary_library(probe_mcp SOURCES Bridge.cpp PUBLIC_LIBS probe_base)\n")
  file(WRITE ${dir}/mcp/Bridge.cpp "int probeBridge() { return 3; }\n")
  file(WRITE ${dir}/helper/CMakeLists.txt "tessary_program(probe_helper SOURCES main.cpp LIBS ${helper_links})\n")
  file(WRITE ${dir}/helper/main.cpp "int main() { return 0; }\n")
  if(extra_folder)
    file(WRITE ${dir}/${extra_folder}/CMakeLists.txt "tessary_library(probe_extra SOURCES Extra.cpp)\n")
    file(WRITE ${dir}/${extra_folder}/Extra.cpp "int probeExtra() { return 4; }\n")
  endif()
endfunction()

# expect(NAME RESULT PATTERN): configures project NAME; RESULT is "ok" or "stops"; a stopped
# configure must say PATTERN.
function(expect name result pattern)
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${WORK_DIR}/${name} -B ${WORK_DIR}/${name}/build -G ${GENERATOR}
                  RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(result STREQUAL "ok" AND NOT code EQUAL 0)
    set(failures "${failures}\n${name}: expected to configure, stopped:\n${err}" PARENT_SCOPE)
  elseif(result STREQUAL "stops")
    if(code EQUAL 0)
      set(failures "${failures}\n${name}: expected to stop, configured" PARENT_SCOPE)
    elseif(NOT err MATCHES "${pattern}")
      set(failures "${failures}\n${name}: stopped without saying '${pattern}':\n${err}" PARENT_SCOPE)
    endif()
  endif()
endfunction()

write_project(keeps_rules probe_services "")
expect(keeps_rules ok "")

write_project(crosses_programs "probe_services;probe_mcp" "")
expect(crosses_programs stops "probe_helper \\(helper/\\) links probe_mcp \\(mcp/\\), which its folder may not use")

write_project(unadded_folder probe_services "Services/Orphan")
expect(unadded_folder stops "Services/Orphan/CMakeLists.txt is not added by its parent folder")

if(failures)
  message(FATAL_ERROR "${failures}")
endif()
