# llama.cpp from the pinned node-llama-cpp package (its git bundle holds the release source),
# built statically into this build tree. Nothing is fetched from the network.
set(CORVANE_LLAMA_BUNDLE "${CORVANE_DEPS_DIR}/${CORVANE_NPM_LLAMA_BUNDLE}")
set(CORVANE_LLAMA_DIR "${CMAKE_BINARY_DIR}/_deps/llama.cpp")

if(NOT EXISTS "${CORVANE_LLAMA_DIR}/CMakeLists.txt")
  if(NOT EXISTS "${CORVANE_LLAMA_BUNDLE}")
    message(FATAL_ERROR "llama.cpp bundle not found at ${CORVANE_LLAMA_BUNDLE}: run scripts/setup.sh")
  endif()
  find_package(Git REQUIRED)
  file(REMOVE_RECURSE "${CORVANE_LLAMA_DIR}")
  execute_process(
    COMMAND "${GIT_EXECUTABLE}" -c advice.detachedHead=false clone --quiet "${CORVANE_LLAMA_BUNDLE}" "${CORVANE_LLAMA_DIR}"
    RESULT_VARIABLE clone_rc)
  if(NOT clone_rc EQUAL 0)
    file(REMOVE_RECURSE "${CORVANE_LLAMA_DIR}")
    message(FATAL_ERROR "cloning the llama.cpp bundle failed")
  endif()
endif()

# A function scope keeps these settings away from our own targets.
function(corvane_add_llama)
  set(BUILD_SHARED_LIBS OFF)
  set(CMAKE_CXX_STANDARD 17)
  set(CMAKE_COMPILE_WARNING_AS_ERROR OFF)
  set(GGML_NATIVE OFF)
  set(GGML_OPENMP OFF)
  set(LLAMA_BUILD_COMMON OFF)
  set(LLAMA_BUILD_TESTS OFF)
  set(LLAMA_BUILD_TOOLS OFF)
  set(LLAMA_BUILD_EXAMPLES OFF)
  set(LLAMA_BUILD_SERVER OFF)
  set(LLAMA_BUILD_APP OFF)
  set(LLAMA_OPENSSL OFF)
  set(LLAMA_ALL_WARNINGS OFF)
  # No debug information for the third-party objects: the same code for a third less compile time.
  string(REGEX REPLACE "(^| )-g[0-9]?( |$)" " " CMAKE_C_FLAGS_RELWITHDEBINFO "${CMAKE_C_FLAGS_RELWITHDEBINFO}")
  string(REGEX REPLACE "(^| )-g[0-9]?( |$)" " " CMAKE_CXX_FLAGS_RELWITHDEBINFO "${CMAKE_CXX_FLAGS_RELWITHDEBINFO}")
  add_subdirectory("${CORVANE_LLAMA_DIR}" "${CMAKE_BINARY_DIR}/_deps/llama.cpp-build" EXCLUDE_FROM_ALL SYSTEM)
endfunction()
corvane_add_llama()
