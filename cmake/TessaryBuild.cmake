# Shared compile settings and the helpers every folder uses to declare its targets.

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

# tessary_library(NAME SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...] [SHARED])
function(tessary_library name)
  cmake_parse_arguments(ARG "SHARED" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  if(ARG_SHARED)
    add_library(${name} SHARED ${ARG_SOURCES})
  else()
    add_library(${name} STATIC ${ARG_SOURCES})
  endif()
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE tessary_warnings ${ARG_PRIVATE_LIBS})
endfunction()

# tessary_program(NAME SOURCES ... [LIBS ...])
function(tessary_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE tessary_warnings ${ARG_LIBS})
endfunction()

# tessary_test(NAME SOURCES ... [LIBS ...] [LABELS ...])
# One GoogleTest executable, registered test by test with CTest.
function(tessary_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE tessary_warnings GTest::gtest GTest::gmock GTest::gtest_main ${ARG_LIBS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  # Tests find programs, shared files and fixtures through these two paths.
  target_compile_definitions(${name} PRIVATE TESSARY_BUILD_DIR="${CMAKE_BINARY_DIR}"
                                             TESSARY_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  if(ARG_LABELS)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${ARG_LABELS}")
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60)
  endif()
endfunction()

# tessary_fuzz(NAME SOURCES ... [LIBS ...])
# A fuzz target: with libFuzzer when TESSARY_LIBFUZZER is on, otherwise a plain program
# that runs every file it is given, so the test suite replays the seed corpus
# fuzz/corpus/NAME/ in every build, sanitizers included.
function(tessary_fuzz name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  set(target fuzz_${name})
  if(TESSARY_LIBFUZZER)
    add_executable(${target} ${ARG_SOURCES})
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer)
    target_link_options(${target} PRIVATE -fsanitize=fuzzer)
  else()
    add_executable(${target} ${ARG_SOURCES} ${CMAKE_SOURCE_DIR}/fuzz/ReplayMain.cpp)
  endif()
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${target} PRIVATE tessary_warnings ${ARG_LIBS})
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  set(corpus ${CMAKE_SOURCE_DIR}/fuzz/corpus/${name})
  if(NOT TESSARY_LIBFUZZER AND EXISTS ${corpus})
    add_test(NAME fuzz_replay_${name} COMMAND ${target} ${corpus})
    set_tests_properties(fuzz_replay_${name} PROPERTIES LABELS "fuzz")
  endif()
endfunction()
