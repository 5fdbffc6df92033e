# Shared build helpers.

set(CORVANE_CMAKE_DIR "${CMAKE_CURRENT_LIST_DIR}")

set(CORVANE_WARNINGS -Wall -Wextra -Wno-unused-parameter)
# clang checks the locking our own code states (corvane/common/thread_annotations.h): a guarded
# member touched without its lock, or locks taken against their stated order, fails the build.
# The order is only checked by the beta group in this clang. Code on plain std::mutex is not
# checked; third-party headers come in as system headers and are not either.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  list(APPEND CORVANE_WARNINGS -Wthread-safety -Wthread-safety-beta -Werror=thread-safety
       -Werror=thread-safety-beta)
endif()

# One precompiled header for the component libraries of a tree: JSON, fmt and the standard library,
# parsed once instead of in each of their files. It is made by a library of its own with their
# options (-pthread for all: the desktop's get it from GTK, and the header is used only with the
# same thread support); only headers from outside the project go in.
function(corvane_library_pch_host name)
  add_library(${name} STATIC EXCLUDE_FROM_ALL "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/test_pch_main.cpp")
  target_compile_options(${name} PRIVATE ${CORVANE_WARNINGS} -pthread ${ARGN}
    "$<$<CXX_COMPILER_ID:Clang>:SHELL:-Xclang -fno-pch-timestamp>")
  target_link_libraries(${name} PRIVATE nlohmann_json::nlohmann_json fmt::fmt)
  target_precompile_headers(${name} PRIVATE
    <nlohmann/json.hpp> <fmt/format.h>
    <algorithm> <atomic> <chrono> <condition_variable> <filesystem> <fstream> <functional> <map>
    <memory> <mutex> <optional> <string> <string_view> <thread> <vector>)
endfunction()
corvane_library_pch_host(corvane_library_pch)
# The libraries a fuzzer links get its coverage hooks, which a precompiled header must have as well.
if(CORVANE_BUILD_FUZZ)
  corvane_library_pch_host(corvane_library_fuzz_pch -fsanitize=fuzzer-no-link)
endif()

# corvane_use_library_pch(target): compiles a component library with that header.
function(corvane_use_library_pch name)
  target_compile_options(${name} PRIVATE -pthread)
  target_precompile_headers(${name} REUSE_FROM corvane_library_pch)
endfunction()

# corvane_library(name SOURCES ... DEPS ...): a component library with include/ as its public header root.
function(corvane_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_compile_options(${name} PRIVATE ${CORVANE_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  corvane_use_library_pch(${name})
endfunction()

# The test programs' compile options, shared with the program that holds their precompiled header.
# Test programs only drive the libraries, which keep their optimisation: optimising the test code
# itself (GoogleTest's expansions) took about a third of an optimised build's compile time, and in
# the ASan tree, where the sanitizers' checks are optimised too, more than half of the test
# programs' compile time; the tests' CPU time stayed the same within the noise of two runs. Line
# tables (-g1) still name file and line in a backtrace, for a fifth less again. -pthread for all:
# the desktop tests get it from GTK, and a precompiled header is used only with the same thread
# support.
set(CORVANE_TEST_OPTIONS ${CORVANE_WARNINGS} -O0 $<$<CONFIG:RelWithDebInfo>:-g1> -pthread)

# One precompiled header for every test program of a tree: GoogleTest, JSON and the standard
# library took half of a test file's compile time, parsed and instantiated in each file. clang
# reuses a header only under the same language options, so it is made by a program of its own
# with the test programs' options; only headers from outside the project go in, which do not
# change while one works.
add_executable(corvane_test_pch EXCLUDE_FROM_ALL "${CMAKE_CURRENT_LIST_DIR}/test_pch_main.cpp")
target_compile_options(corvane_test_pch PRIVATE ${CORVANE_TEST_OPTIONS}
  "$<$<CXX_COMPILER_ID:Clang>:SHELL:-Xclang -fno-pch-timestamp>")
target_link_libraries(corvane_test_pch PRIVATE GTest::gtest GTest::gmock nlohmann_json::nlohmann_json fmt::fmt)
target_precompile_headers(corvane_test_pch PRIVATE
  <gtest/gtest.h> <gmock/gmock.h> <nlohmann/json.hpp> <fmt/format.h>
  <algorithm> <atomic> <chrono> <condition_variable> <filesystem> <fstream> <functional> <map>
  <memory> <mutex> <optional> <span> <string> <string_view> <thread> <vector>)

# corvane_test(name SOURCES ... DEPS ... [RESOURCE_LOCK lock] [LABEL label] [UNSANITIZED]): a
# GoogleTest program registered with CTest. Tests sharing a lock (for example "desktop": one
# display, clipboard and sound server) never run at the same time. A label lets a run select the
# program's tests by what they are rather than by their names, which a rename would silently drop.
# UNSANITIZED marks a program no sanitizer tree builds (the desktop layer, the worker); with
# CORVANE_BUILD_SANITIZED_TESTS off only those are built by default and registered.
function(corvane_test name)
  cmake_parse_arguments(ARG "UNSANITIZED" "RESOURCE_LOCK;LABEL" "SOURCES;DEPS" ${ARGN})
  set(registered ON)
  if(NOT CORVANE_BUILD_SANITIZED_TESTS AND NOT ARG_UNSANITIZED)
    set(registered OFF)
  endif()
  if(registered)
    add_executable(${name} ${ARG_SOURCES})
  else()
    # Still defined, so the component's own settings for it apply; built only when asked for.
    add_executable(${name} EXCLUDE_FROM_ALL ${ARG_SOURCES})
  endif()
  target_compile_options(${name} PRIVATE ${CORVANE_TEST_OPTIONS})
  target_precompile_headers(${name} REUSE_FROM corvane_test_pch)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} corvane_testing corvane_testing_gtest GTest::gtest GTest::gtest_main
    GTest::gmock)
  # Test discovery splits an ENVIRONMENT list, so the variables ride on the launcher instead.
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR
    "/usr/bin/env;CORVANE_BUILD_DIR=${CMAKE_BINARY_DIR};CORVANE_SOURCE_DIR=${CMAKE_SOURCE_DIR};CORVANE_DEPS_DIR=${CORVANE_DEPS_DIR}")
  if(NOT registered)
    return()
  endif()
  set(properties)
  if(ARG_RESOURCE_LOCK)
    list(APPEND properties RESOURCE_LOCK ${ARG_RESOURCE_LOCK})
  endif()
  if(ARG_LABEL)
    list(APPEND properties LABELS ${ARG_LABEL})
  endif()
  if(CORVANE_SANITIZE)
    corvane_test_suites(${name} ${properties})
  elseif(properties)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES ${properties})
  else()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST)
  endif()
endfunction()

# corvane_test_suites(program [property value]...): registers one CTest test per GoogleTest suite
# of the program, listed when CTest runs (as gtest_discover_tests' PRE_TEST mode does). Used in the
# ASan and UBSan tree, where starting a test process costs about a quarter of a CPU-second (the
# sanitizers' set-up and the leak check at its end): a process per test took a sixth of that tree's
# test time, a process per suite takes a third of that. A failing test is named in its suite's
# output; a skipped one is not told apart from a passed one there.
function(corvane_test_suites name)
  set(base "${CMAKE_CURRENT_BINARY_DIR}/${name}_suites")
  get_target_property(launcher ${name} CROSSCOMPILING_EMULATOR)
  file(GENERATE OUTPUT "${base}_include.cmake" CONTENT
"if(NOT EXISTS [==[$<TARGET_FILE:${name}>]==])
  add_test(${name}_NOT_BUILT ${name}_NOT_BUILT)
  return()
endif()
if(NOT EXISTS [==[${base}.cmake]==] OR
   NOT [==[${base}.cmake]==] IS_NEWER_THAN [==[$<TARGET_FILE:${name}>]==] OR
   NOT [==[${base}.cmake]==] IS_NEWER_THAN \${CMAKE_CURRENT_LIST_FILE})
  set(PROGRAM [==[$<TARGET_FILE:${name}>]==])
  set(LAUNCHER [==[${launcher}]==])
  set(WORKING_DIRECTORY [==[${CMAKE_CURRENT_BINARY_DIR}]==])
  set(OUTPUT [==[${base}.cmake]==])
  set(PROPERTIES [==[${ARGN}]==])
  include([==[${CORVANE_CMAKE_DIR}/gtest_suites.cmake]==])
endif()
include([==[${base}.cmake]==])
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${base}_include.cmake")
endfunction()

# corvane_fuzz(name SOURCES ... DEPS ...): a libFuzzer program, built only with CORVANE_BUILD_FUZZ
# (clang; see scripts/fuzz.sh).
function(corvane_fuzz name)
  if(NOT CORVANE_BUILD_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${CORVANE_WARNINGS} -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  # Once every target exists: a library may name one defined after it. A deferred call reads its
  # arguments when it runs, so the name is written into it now.
  cmake_language(EVAL CODE "cmake_language(DEFER DIRECTORY [[${CMAKE_SOURCE_DIR}]] CALL corvane_fuzz_coverage [[${name}]])")
endfunction()

# The fuzzers' coverage instrumentation goes on every library of this project a fuzzer links, and
# on no other: on the other libraries and the tests its hooks only cost compile and run time.
function(corvane_fuzz_coverage target)
  get_target_property(deps ${target} LINK_LIBRARIES)
  foreach(dep IN LISTS deps)
    if(NOT TARGET ${dep})
      continue()
    endif()
    get_target_property(imported ${dep} IMPORTED)
    get_target_property(type ${dep} TYPE)
    get_target_property(done ${dep} CORVANE_FUZZ_COVERAGE)
    if(NOT imported AND type STREQUAL "STATIC_LIBRARY" AND NOT done)
      set_target_properties(${dep} PROPERTIES CORVANE_FUZZ_COVERAGE ON)
      set_property(TARGET ${dep} APPEND PROPERTY COMPILE_OPTIONS -fsanitize=fuzzer-no-link)
      get_target_property(pch ${dep} PRECOMPILE_HEADERS_REUSE_FROM)
      if(pch STREQUAL "corvane_library_pch")
        set_property(TARGET ${dep} PROPERTY PRECOMPILE_HEADERS_REUSE_FROM corvane_library_fuzz_pch)
      endif()
      corvane_fuzz_coverage(${dep})
    endif()
  endforeach()
endfunction()

# Files this build makes for tests and benchmarks outside the target that makes them.
set(CORVANE_WORKER_PROGRAM_FILE "${CMAKE_BINARY_DIR}/src/worker/corvane-llm-worker")
set(CORVANE_TINY_MODEL_FILE "${CMAKE_BINARY_DIR}/test-models/tiny-qwen2.gguf")

# corvane_fixtures(target MACRO ...): passes the programs, libraries and models this build makes
# for tests to `target`, each under its one macro name, and builds those that exist by now first.
# The worker and the tiny model keep their paths when the worker build is off (tests skip then).
function(corvane_fixtures target)
  foreach(macro ${ARGN})
    if(macro STREQUAL "CORVANE_SCRIPTED_WORKER")
      set(maker scripted_worker)
      set(file "$<TARGET_FILE:scripted_worker>")
    elseif(macro STREQUAL "CORVANE_SCRIPTED_CRISPASR")
      set(maker scripted_crispasr)
      set(file "$<TARGET_FILE:scripted_crispasr>")
    elseif(macro STREQUAL "CORVANE_CRISPASR_LIBRARY")
      set(maker crispasr)
      set(file "$<TARGET_FILE:crispasr>")
    elseif(macro STREQUAL "CORVANE_WORKER_PROGRAM")
      set(maker corvane-llm-worker)
      set(file "${CORVANE_WORKER_PROGRAM_FILE}")
    elseif(macro STREQUAL "CORVANE_TINY_MODEL")
      set(maker tiny_test_model)
      set(file "${CORVANE_TINY_MODEL_FILE}")
    else()
      message(FATAL_ERROR "unknown test fixture ${macro}")
    endif()
    target_compile_definitions(${target} PRIVATE ${macro}="${file}")
    if(TARGET ${maker})
      add_dependencies(${target} ${maker})
    endif()
  endforeach()
endfunction()

# One precompiled header for the benchmark programs (Google Benchmark, JSON, fmt, the standard
# library), which were most of each one's compile time; made by a program of their options, as
# the test programs' is (a program's code is position independent differently from a library's).
if(CORVANE_BUILD_BENCH)
  add_executable(corvane_bench_pch EXCLUDE_FROM_ALL "${CMAKE_CURRENT_LIST_DIR}/test_pch_main.cpp")
  target_compile_options(corvane_bench_pch PRIVATE ${CORVANE_WARNINGS} -pthread
    "$<$<CXX_COMPILER_ID:Clang>:SHELL:-Xclang -fno-pch-timestamp>")
  target_link_libraries(corvane_bench_pch PRIVATE benchmark::benchmark nlohmann_json::nlohmann_json fmt::fmt)
  target_precompile_headers(corvane_bench_pch PRIVATE
    <benchmark/benchmark.h> <nlohmann/json.hpp> <fmt/format.h>
    <algorithm> <atomic> <chrono> <condition_variable> <filesystem> <fstream> <functional> <map>
    <memory> <mutex> <optional> <span> <string> <string_view> <thread> <vector>)
endif()

# corvane_bench(name SOURCES ... DEPS ...): a Google Benchmark program (see bench/).
function(corvane_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(CORVANE_BENCH_IN_ALL)
    add_executable(${name} ${ARG_SOURCES})
  else()
    add_executable(${name} EXCLUDE_FROM_ALL ${ARG_SOURCES})
  endif()
  set_property(GLOBAL APPEND PROPERTY corvane_benchmarks ${name})
  target_compile_options(${name} PRIVATE ${CORVANE_WARNINGS})
  target_compile_options(${name} PRIVATE -pthread)
  target_precompile_headers(${name} REUSE_FROM corvane_bench_pch)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} corvane_testing benchmark::benchmark benchmark::benchmark_main)
endfunction()

# corvane_sealed_assets(target NAMESPACE ns [EXACT_SIZE n] [COMPACT] ASSETS name=path ...):
# seals the files with AES-256-GCM into a generated source of `target`; the generated
# header <ns>_sealed.h declares ns::find_sealed(name) and ns::sealed_key(). COMPACT stores them
# without leading blanks and "//" comment lines.
function(corvane_sealed_assets target)
  cmake_parse_arguments(ARG "COMPACT" "NAMESPACE;EXACT_SIZE" "ASSETS" ${ARGN})
  set(gen ${CMAKE_CURRENT_BINARY_DIR}/sealed_${ARG_NAMESPACE})
  set(depends corvane_seal)
  foreach(spec ${ARG_ASSETS})
    string(FIND "${spec}" "=" eq)
    math(EXPR after "${eq} + 1")
    string(SUBSTRING "${spec}" ${after} -1 path)
    list(APPEND depends ${path})
  endforeach()
  set(extra)
  if(DEFINED ARG_EXACT_SIZE)
    set(extra --exact-size ${ARG_EXACT_SIZE})
  endif()
  if(ARG_COMPACT)
    list(APPEND extra --compact lines)
  endif()
  file(MAKE_DIRECTORY ${gen} ${CMAKE_BINARY_DIR}/secrets)
  add_custom_command(
    OUTPUT ${gen}/${ARG_NAMESPACE}_sealed.cpp ${gen}/${ARG_NAMESPACE}_sealed.h
    COMMAND corvane_seal aes-gcm --namespace ${ARG_NAMESPACE}
            --key-file ${CMAKE_BINARY_DIR}/secrets/${ARG_NAMESPACE}.key
            --out-cpp ${gen}/${ARG_NAMESPACE}_sealed.cpp --out-h ${gen}/${ARG_NAMESPACE}_sealed.h
            ${extra} ${ARG_ASSETS}
    DEPENDS ${depends}
    COMMENT "Sealing ${ARG_NAMESPACE} assets")
  target_sources(${target} PRIVATE ${gen}/${ARG_NAMESPACE}_sealed.cpp)
  target_include_directories(${target} PRIVATE ${gen})
endfunction()

# corvane_scrambled_record(target NAMESPACE ns SYMBOL sym INPUT path): XOR-scrambles a file
# into a generated source; <ns>_scrambled.h declares ns::sym as a ScrambledBlock.
function(corvane_scrambled_record target)
  cmake_parse_arguments(ARG "" "NAMESPACE;SYMBOL;INPUT" "" ${ARGN})
  set(gen ${CMAKE_CURRENT_BINARY_DIR}/scrambled_${ARG_NAMESPACE})
  file(MAKE_DIRECTORY ${gen})
  add_custom_command(
    OUTPUT ${gen}/${ARG_NAMESPACE}_scrambled.cpp ${gen}/${ARG_NAMESPACE}_scrambled.h
    COMMAND corvane_seal scramble --namespace ${ARG_NAMESPACE} --symbol ${ARG_SYMBOL}
            --out-cpp ${gen}/${ARG_NAMESPACE}_scrambled.cpp --out-h ${gen}/${ARG_NAMESPACE}_scrambled.h
            ${ARG_INPUT}
    DEPENDS corvane_seal ${ARG_INPUT}
    COMMENT "Scrambling ${ARG_INPUT}")
  target_sources(${target} PRIVATE ${gen}/${ARG_NAMESPACE}_scrambled.cpp)
  target_include_directories(${target} PRIVATE ${gen})
endfunction()
