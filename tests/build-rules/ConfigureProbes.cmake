# Run by CTest with cmake -P: configures small projects that declare their targets with the
# build's own functions, and checks which configure and which stop, and why; three of them are
# built, to show that a header which does not compile on its own stops the build.
# Inputs: TESSARY_CMAKE_DIR (the project's cmake/), WORK_DIR, GENERATOR.

set(failures)

# write_project(NAME HELPER_LINKS EXTRA_FOLDER): a tree with platform/base, Services, mcp and
# helper; the helper program links HELPER_LINKS; EXTRA_FOLDER gets a CMakeLists.txt that no
# parent adds, when given. Services has a header beside its source and a header-only one.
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
  file(WRITE ${dir}/Services/CMakeLists.txt
       "tessary_library(probe_services SOURCES Other.cpp Shared.cpp HEADERS Limits.hpp PUBLIC_LIBS probe_base)\n")
  file(WRITE ${dir}/Services/Limits.hpp "#pragma once\ninline constexpr int kProbeLimit = 2;\n")
  file(WRITE ${dir}/Services/Shared.hpp
       "#pragma once\n#include <string>\ninline std::string probeName() { return \"probe\"; }\n")
  # In a unity build Shared.cpp comes after Other.cpp and sees what Other.cpp includes.
  file(WRITE ${dir}/Services/Other.cpp "#include <string>\nstd::string probeOther() { return {}; }\n")
  file(WRITE ${dir}/Services/Shared.cpp "#include \"Services/Limits.hpp\"\n#include \"Services/Shared.hpp\"\n"
                                        "int probeShared() { return kProbeLimit + int(probeName().size()); }\n")
  file(WRITE ${dir}/mcp/CMakeLists.txt "tessary_library(probe_mcp SOURCES Bridge.cpp PUBLIC_LIBS probe_base)\n")
  file(WRITE ${dir}/mcp/Bridge.cpp "int probeBridge() { return 3; }\n")
  file(WRITE ${dir}/helper/CMakeLists.txt "tessary_program(probe_helper SOURCES main.cpp LIBS ${helper_links})\n")
  file(WRITE ${dir}/helper/main.cpp "int main() { return 0; }\n")
  if(extra_folder)
    file(WRITE ${dir}/${extra_folder}/CMakeLists.txt "tessary_library(probe_extra SOURCES Extra.cpp)\n")
    file(WRITE ${dir}/${extra_folder}/Extra.cpp "int probeExtra() { return 4; }\n")
  endif()
endfunction()

# expect(NAME RESULT PATTERN [CONFIGURE_ARGS...]): configures project NAME; RESULT is "ok" or
# "stops"; a stopped configure must say PATTERN.
function(expect name result pattern)
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${WORK_DIR}/${name} -B ${WORK_DIR}/${name}/build -G ${GENERATOR}
                          ${ARGN}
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

# expect_build(NAME RESULT PATTERN): builds the configured project NAME; RESULT is "ok" or
# "stops"; a stopped build must say PATTERN.
function(expect_build name result pattern)
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK_DIR}/${name}/build
                  RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(result STREQUAL "ok" AND NOT code EQUAL 0)
    set(failures "${failures}\n${name}: expected to build, stopped:\n${out}${err}" PARENT_SCOPE)
  elseif(result STREQUAL "stops")
    if(code EQUAL 0)
      set(failures "${failures}\n${name}: expected the build to stop, it built" PARENT_SCOPE)
    elseif(NOT "${out}${err}" MATCHES "${pattern}")
      set(failures "${failures}\n${name}: build stopped without saying '${pattern}':\n${out}${err}" PARENT_SCOPE)
    endif()
  endif()
endfunction()

write_project(keeps_rules probe_services "")
expect(keeps_rules ok "")
# The include root holds the headers the targets name.
set(root ${WORK_DIR}/keeps_rules/build/include-roots/Services/Services)
file(GLOB linked RELATIVE ${root} ${root}/*)
list(SORT linked)
if(NOT linked STREQUAL "Limits.hpp;Shared.hpp")
  set(failures "${failures}\nkeeps_rules: the include root of Services/ holds '${linked}', not 'Limits.hpp;Shared.hpp'")
endif()

write_project(crosses_programs "probe_services;probe_mcp" "")
expect(crosses_programs stops "probe_helper \\(helper/\\) links probe_mcp \\(mcp/\\), which its folder may not use")

# write_app_project(NAME MODEL_LINKS): a tree with platform/base, app/model and app/tools, the
# application's bottom layer and one above it; the model links MODEL_LINKS.
function(write_app_project name model_links)
  set(dir ${WORK_DIR}/${name})
  file(REMOVE_RECURSE ${dir})
  file(WRITE ${dir}/CMakeLists.txt "cmake_minimum_required(VERSION 3.25)
project(Probe LANGUAGES CXX)
list(APPEND CMAKE_MODULE_PATH ${TESSARY_CMAKE_DIR})
include(TessaryBuild)
add_subdirectory(platform/base)
add_subdirectory(app)
tessary_check_folders(platform app)
")
  file(WRITE ${dir}/platform/base/CMakeLists.txt "tessary_library(probe_base SOURCES Base.cpp)\n")
  file(WRITE ${dir}/platform/base/Base.cpp "int probeBase() { return 1; }\n")
  file(WRITE ${dir}/app/CMakeLists.txt "add_subdirectory(model)\nadd_subdirectory(tools)\n")
  file(WRITE ${dir}/app/model/CMakeLists.txt
       "tessary_library(probe_app_model SOURCES Model.cpp PUBLIC_LIBS probe_base ${model_links})\n")
  file(WRITE ${dir}/app/model/Model.cpp "int probeModel() { return 5; }\n")
  file(WRITE ${dir}/app/tools/CMakeLists.txt
       "tessary_library(probe_app_tools SOURCES Tools.cpp PUBLIC_LIBS probe_base)\n")
  file(WRITE ${dir}/app/tools/Tools.cpp "int probeTools() { return 6; }\n")
endfunction()

write_app_project(app_keeps_layers "")
expect(app_keeps_layers ok "")
write_app_project(app_links_upward probe_app_tools)
expect(app_links_upward stops "probe_app_model \\(app/model/\\) links probe_app_tools \\(app/tools/\\), which its folder may not use")

write_project(unadded_folder probe_services "Services/Orphan")
expect(unadded_folder stops "Services/Orphan/CMakeLists.txt is not added by its parent folder")

write_project(stray_header probe_services "")
file(WRITE ${WORK_DIR}/stray_header/Services/Stray.hpp "#pragma once\n")
expect(stray_header stops "Services/Stray\\.hpp belongs to no target")

write_project(missing_header probe_services "")
file(WRITE ${WORK_DIR}/missing_header/helper/CMakeLists.txt
     "tessary_program(probe_helper SOURCES main.cpp HEADERS Gone.hpp LIBS probe_services)\n")
expect(missing_header stops "HEADERS names 'Gone\\.hpp', which is not in")

# With the header check, each header is compiled alone. Shared.hpp below uses std::string
# without including <string>: the unity build passes it (Other.cpp includes <string> first),
# the header check does not. Limits.hpp without "#pragma once" fails when included twice.
set(unity -DCMAKE_UNITY_BUILD=ON -DCMAKE_CXX_STANDARD=20)
write_project(whole_headers probe_services "")
expect(whole_headers ok "" ${unity} -DTESSARY_HEADER_CHECK=ON)
expect_build(whole_headers ok "")

write_project(leaning_header probe_services "")
file(WRITE ${WORK_DIR}/leaning_header/Services/Shared.hpp
     "#pragma once\ninline std::string probeName() { return \"probe\"; }\n")
expect(leaning_header ok "" ${unity} -DTESSARY_HEADER_CHECK=OFF)
expect_build(leaning_header ok "")
expect(leaning_header ok "" ${unity} -DTESSARY_HEADER_CHECK=ON)
expect_build(leaning_header stops "header-checks/probe_services/Shared\\.hpp\\.cpp")

write_project(unguarded_header probe_services "")
file(WRITE ${WORK_DIR}/unguarded_header/Services/Limits.hpp "inline constexpr int kProbeLimit = 2;\n")
expect(unguarded_header ok "" ${unity} -DTESSARY_HEADER_CHECK=ON)
expect_build(unguarded_header stops "redefinition of .*kProbeLimit")

if(failures)
  message(FATAL_ERROR "${failures}")
endif()
