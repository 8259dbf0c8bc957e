# Shared compile settings and the functions every folder uses to declare its targets.
# The folder convention they serve is written down in docs/conventions.md.

include_guard(GLOBAL)

add_library(tessary_warnings INTERFACE)
target_compile_options(tessary_warnings INTERFACE -Wall -Wextra -Wpedantic)
if(TESSARY_WERROR)
  target_compile_options(tessary_warnings INTERFACE -Werror)
endif()

# Hardening that costs nothing measurable.
add_compile_options(-fstack-protector-strong -fstack-clash-protection -fcf-protection)
add_compile_definitions($<$<CONFIG:Debug>:_GLIBCXX_ASSERTIONS>)

if(TESSARY_SANITIZE STREQUAL "address-undefined")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(TESSARY_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(TESSARY_SANITIZE)
  message(FATAL_ERROR "Unknown TESSARY_SANITIZE value '${TESSARY_SANITIZE}'")
endif()

# Libraries carry coverage instrumentation in fuzz builds, so the fuzzer sees inside them.
if(TESSARY_LIBFUZZER)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

include(TessaryFolders)

# ---------------------------------------------------------------------------------------------
# Include roots. A folder's headers are included by their path from the source root
# ("platform/log/Logger.hpp"), but no target sees the whole source tree: every folder gets an
# include root of its own under <build>/include-roots/ that holds links to the headers its
# targets name (not its subfolders') and the headers generated for it. A target sees its own
# folder's root and, through its libraries, the roots of the folders it links, so an include
# of a folder the target does not link is "file not found". A header that no target names is
# in no root, and the configure stops on it (tessary_check_folders).

# _tessary_folder_of(OUT_VAR): the current folder relative to the source root.
function(_tessary_folder_of out)
  file(RELATIVE_PATH folder ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  set(${out} "${folder}" PARENT_SCOPE)
endfunction()

# tessary_include_root(OUT_VAR): the current folder's include root, made (empty) on first use.
function(tessary_include_root out)
  _tessary_folder_of(folder)
  string(REPLACE "/" "." mangled "${folder}")
  set(root ${CMAKE_BINARY_DIR}/include-roots/${mangled})
  get_property(done GLOBAL PROPERTY TESSARY_ROOT_MADE_${mangled})
  if(NOT done)
    file(REMOVE_RECURSE ${root})
    file(MAKE_DIRECTORY ${root}/${folder})
    set_property(GLOBAL PROPERTY TESSARY_ROOT_MADE_${mangled} TRUE)
  endif()
  set(${out} ${root} PARENT_SCOPE)
endfunction()

# _tessary_target_headers(NAME SOURCES HEADERS OUT_VAR): the headers of target NAME, as names
# in the current folder: the header beside each listed source of that folder (Thing.cpp gives
# Thing.hpp or Thing.h when there is one) and the header-only ones listed under HEADERS.
function(_tessary_target_headers name sources listed out)
  set(headers)
  foreach(source IN LISTS sources)
    get_filename_component(source ${source} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    get_filename_component(dir ${source} DIRECTORY)
    if(NOT dir STREQUAL CMAKE_CURRENT_SOURCE_DIR)
      continue()
    endif()
    get_filename_component(stem ${source} NAME_WLE)
    foreach(ext hpp h)
      if(EXISTS ${dir}/${stem}.${ext})
        list(APPEND headers ${stem}.${ext})
      endif()
    endforeach()
  endforeach()
  foreach(header IN LISTS listed)
    if(header MATCHES "/")
      message(FATAL_ERROR "${name}: HEADERS names '${header}': a target names headers of its own "
                          "folder only, by file name")
    elseif(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${header})
      message(FATAL_ERROR "${name}: HEADERS names '${header}', which is not in ${CMAKE_CURRENT_SOURCE_DIR}")
    elseif(header IN_LIST headers)
      message(FATAL_ERROR "${name}: HEADERS names '${header}', which its source of the same name "
                          "already brings: leave it out of HEADERS")
    endif()
    list(APPEND headers ${header})
  endforeach()
  set(${out} ${headers} PARENT_SCOPE)
endfunction()

# _tessary_publish_headers(NAME KIND SOURCES HEADERS): links target NAME's headers into its
# folder's include root and records them for the check that every header belongs to a target.
# With TESSARY_HEADER_CHECK on, each header is also compiled on its own, with exactly NAME's
# flags and include paths, so a header that leans on an include it does not make itself, or on
# a folder its target does not link, stops the build.
function(_tessary_publish_headers name kind sources listed)
  _tessary_folder_of(folder)
  _tessary_target_headers(${name} "${sources}" "${listed}" headers)
  tessary_include_root(root)
  set(checks)
  foreach(header IN LISTS headers)
    set(path ${CMAKE_CURRENT_SOURCE_DIR}/${header})
    if(NOT EXISTS ${root}/${folder}/${header})
      file(CREATE_LINK ${path} ${root}/${folder}/${header} SYMBOLIC)
    endif()
    set_property(GLOBAL APPEND PROPERTY TESSARY_HEADERS ${path})
    if(TESSARY_HEADER_CHECK)
      # Included twice, so a header without "#pragma once" fails as well.
      set(check ${CMAKE_CURRENT_BINARY_DIR}/header-checks/${name}/${header}.cpp)
      file(CONFIGURE OUTPUT ${check} CONTENT "#include \"${folder}/${header}\"\n#include \"${folder}/${header}\"\n")
      list(APPEND checks ${check})
    endif()
  endforeach()
  if(NOT checks)
    return()
  endif()
  # Never part of a unity source: there, the sources before it would supply what it lacks.
  set_source_files_properties(${checks} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  if(kind STREQUAL "INTERFACE")
    # What a header-only library's users see is all it has.
    add_library(${name}_header_check OBJECT ${checks})
    target_link_libraries(${name}_header_check PRIVATE ${name} tessary_warnings)
  else()
    # Compiled into the target itself: empty objects, with the target's own flags.
    target_sources(${name} PRIVATE ${checks})
  endif()
endfunction()

# tessary_generated_header(TEMPLATE): configures TEMPLATE (a "Name.hpp.in" of the current
# folder, @VAR@ substitution only) into the folder's include root as "Name.hpp", so it is
# included as "<folder>/Name.hpp" like any other header of the folder.
function(tessary_generated_header template)
  _tessary_folder_of(folder)
  tessary_include_root(root)
  get_filename_component(name ${template} NAME)
  string(REGEX REPLACE "\\.in$" "" name "${name}")
  configure_file(${CMAKE_CURRENT_SOURCE_DIR}/${template} ${root}/${folder}/${name} @ONLY)
endfunction()

# Remembers a target for the folder rules and the source check at the end of the configure.
function(_tessary_register name)
  _tessary_folder_of(folder)
  set_target_properties(${name} PROPERTIES TESSARY_FOLDER "${folder}")
  set_property(GLOBAL APPEND PROPERTY TESSARY_TARGETS ${name})
endfunction()

# Gives a target its folder's include root with the target's headers in it; folders whose rule
# allows everything (tests, benchmarks, fuzz targets) see the whole source tree instead.
# KIND is the library kind or "PROGRAM".
function(_tessary_own_includes name scope kind sources headers)
  _tessary_folder_of(folder)
  tessary_folder_sees_everything("${folder}" everything)
  if(everything)
    target_include_directories(${name} ${scope} ${CMAKE_SOURCE_DIR})
  else()
    tessary_include_root(root)
    target_include_directories(${name} ${scope} ${root})
    _tessary_publish_headers(${name} ${kind} "${sources}" "${headers}")
  endif()
endfunction()

# ---------------------------------------------------------------------------------------------
# Target functions. Sources are named one by one, relative to the folder; so are the headers
# that have no source of their own (HEADERS), since the header beside a source is found by name.

# tessary_library(NAME SOURCES ... [HEADERS ...] [PUBLIC_LIBS ...] [PRIVATE_LIBS ...]
#                 [SHARED | INTERFACE])
function(tessary_library name)
  cmake_parse_arguments(ARG "SHARED;INTERFACE" "" "SOURCES;HEADERS;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  if(ARG_INTERFACE)
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${ARG_PUBLIC_LIBS})
    _tessary_own_includes(${name} INTERFACE INTERFACE "" "${ARG_HEADERS}")
  else()
    if(ARG_SHARED)
      add_library(${name} SHARED ${ARG_SOURCES})
      set(kind SHARED)
    else()
      add_library(${name} STATIC ${ARG_SOURCES})
      set(kind STATIC)
    endif()
    _tessary_own_includes(${name} PUBLIC ${kind} "${ARG_SOURCES}" "${ARG_HEADERS}")
    target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE tessary_warnings ${ARG_PRIVATE_LIBS})
  endif()
  _tessary_register(${name})
endfunction()

# tessary_program(NAME SOURCES ... [HEADERS ...] [LIBS ...])
function(tessary_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;HEADERS;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  _tessary_own_includes(${name} PRIVATE PROGRAM "${ARG_SOURCES}" "${ARG_HEADERS}")
  target_link_libraries(${name} PRIVATE tessary_warnings ${ARG_LIBS})
  _tessary_register(${name})
endfunction()

# tessary_test(NAME SOURCES ... [LIBS ...] [LABELS ...])
# One GoogleTest executable in <build>/tests/. Its tests are listed when CTest runs (not when
# the executable is built), so building never runs a test binary. A test labelled
# "concurrency" is also part of the target tessary_concurrency_tests, which is all the
# ThreadSanitizer stage builds.
function(tessary_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  _tessary_own_includes(${name} PRIVATE PROGRAM "${ARG_SOURCES}" "")
  target_link_libraries(${name} PRIVATE tessary_warnings GTest::gtest GTest::gmock GTest::gtest_main ${ARG_LIBS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  # Test code is built without optimisation in every build type: the code under test keeps the
  # build type's flags (a library the test links), and -O2 on the tests themselves would cost
  # a good part of the build for nothing the tests check.
  target_compile_options(${name} PRIVATE -O0)
  # Tests find programs, shared files and fixtures through these two paths.
  target_compile_definitions(${name} PRIVATE TESSARY_BUILD_DIR="${CMAKE_BINARY_DIR}"
                                             TESSARY_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  set(properties)
  if(ARG_LABELS)
    set(properties PROPERTIES LABELS "${ARG_LABELS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 ${properties})
  if("concurrency" IN_LIST ARG_LABELS)
    add_dependencies(tessary_concurrency_tests ${name})
  endif()
  _tessary_register(${name})
endfunction()

# tessary_fuzz(NAME SOURCES ... [LIBS ...])
# A fuzz target: with libFuzzer when TESSARY_LIBFUZZER is on, otherwise a plain program that
# runs every file it is given, so CTest replays the seed corpus fuzz/corpus/NAME/ (which must
# exist) in every build with tests, sanitizers included.
function(tessary_fuzz name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  set(target fuzz_${name})
  set(corpus ${CMAKE_SOURCE_DIR}/fuzz/corpus/${name})
  if(NOT IS_DIRECTORY ${corpus})
    message(FATAL_ERROR "fuzz target ${name} has no seed corpus ${corpus}")
  endif()
  if(TESSARY_LIBFUZZER)
    add_executable(${target} ${ARG_SOURCES})
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer)
    target_link_options(${target} PRIVATE -fsanitize=fuzzer)
  else()
    add_executable(${target} ${ARG_SOURCES} ${CMAKE_SOURCE_DIR}/fuzz/ReplayMain.cpp)
    add_test(NAME fuzz_replay_${name} COMMAND ${target} ${corpus})
    set_tests_properties(fuzz_replay_${name} PROPERTIES LABELS "fuzz")
  endif()
  _tessary_own_includes(${target} PRIVATE PROGRAM "${ARG_SOURCES}" "")
  target_link_libraries(${target} PRIVATE tessary_warnings ${ARG_LIBS})
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  _tessary_register(${target})
endfunction()

# tessary_bench(NAME SOURCES ... [LIBS ...] [SMOKE_ARGS ...])
# A Google Benchmark program, <build>/bench/bench_NAME. CTest runs it once, each benchmark for
# a moment only (label "bench"), so a benchmark that no longer runs is found by the tests;
# the figures come from running it by hand.
function(tessary_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;SMOKE_ARGS" ${ARGN})
  set(target bench_${name})
  add_executable(${target} ${ARG_SOURCES})
  _tessary_own_includes(${target} PRIVATE PROGRAM "${ARG_SOURCES}" "")
  target_link_libraries(${target} PRIVATE tessary_warnings benchmark::benchmark ${ARG_LIBS})
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  add_test(NAME bench_smoke_${name} COMMAND ${target} --benchmark_min_time=0.001 ${ARG_SMOKE_ARGS})
  # Benchmarks start processes and measure them; they run alone.
  set_tests_properties(bench_smoke_${name} PROPERTIES LABELS "bench" RUN_SERIAL TRUE)
  _tessary_register(${target})
endfunction()
