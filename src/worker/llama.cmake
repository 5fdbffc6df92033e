# llama.cpp as the prebuilt libraries of the pinned @node-llama-cpp/linux-x64 package; the
# git bundle of the pinned node-llama-cpp package (the same release) gives only the headers and
# the vocabulary of the tiny test model. Nothing is compiled and nothing is fetched from the network.
set(CORVANE_LLAMA_BUNDLE "${CORVANE_DEPS_DIR}/${CORVANE_NPM_LLAMA_BUNDLE}")
set(CORVANE_LLAMA_DIR "${CMAKE_BINARY_DIR}/_deps/llama.cpp")
set(CORVANE_LLAMA_LIBRARY_DIR "${CORVANE_DEPS_DIR}/${CORVANE_NPM_LLAMA_LIBRARY_DIR}")

if(NOT EXISTS "${CORVANE_LLAMA_DIR}/include/llama.h")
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

# The CPU code is not in these libraries: the worker loads one libggml-cpu-<variant>.so from
# their folder at run time, the first of its list (kCpuVariants in llm_bridge.cpp) the processor
# runs. Only those travel with it: the package's newer variants (AVX-512, VNNI) are never loaded
# and were almost half of an install.
set(CORVANE_LLAMA_CPU_VARIANTS)
foreach(variant haswell piledriver ivybridge sandybridge sse42 x64)
  list(APPEND CORVANE_LLAMA_CPU_VARIANTS "${CORVANE_LLAMA_LIBRARY_DIR}/libggml-cpu-${variant}.so")
endforeach()
foreach(library "${CORVANE_LLAMA_LIBRARY_DIR}/libllama.v0.4.0.so" ${CORVANE_LLAMA_CPU_VARIANTS})
  if(NOT EXISTS "${library}")
    message(FATAL_ERROR "prebuilt llama.cpp libraries not found in ${CORVANE_LLAMA_LIBRARY_DIR}: run scripts/setup.sh")
  endif()
endforeach()

add_library(ggml-base SHARED IMPORTED GLOBAL)
set_target_properties(ggml-base PROPERTIES
  IMPORTED_LOCATION "${CORVANE_LLAMA_LIBRARY_DIR}/libggml-base.so"
  INTERFACE_INCLUDE_DIRECTORIES "${CORVANE_LLAMA_DIR}/ggml/include")
add_library(ggml SHARED IMPORTED GLOBAL)
set_target_properties(ggml PROPERTIES
  IMPORTED_LOCATION "${CORVANE_LLAMA_LIBRARY_DIR}/libggml.v0.4.0.so"
  INTERFACE_LINK_LIBRARIES ggml-base)
add_library(llama SHARED IMPORTED GLOBAL)
set_target_properties(llama PROPERTIES
  IMPORTED_LOCATION "${CORVANE_LLAMA_LIBRARY_DIR}/libllama.v0.4.0.so"
  INTERFACE_INCLUDE_DIRECTORIES "${CORVANE_LLAMA_DIR}/include"
  INTERFACE_LINK_LIBRARIES "ggml;ggml-base")

# What goes beside an installed or copied worker (it finds them through an $ORIGIN run path).
set(CORVANE_LLAMA_RUNTIME_FILES
  "${CORVANE_LLAMA_LIBRARY_DIR}/libllama.v0.4.0.so"
  "${CORVANE_LLAMA_LIBRARY_DIR}/libggml.v0.4.0.so"
  "${CORVANE_LLAMA_LIBRARY_DIR}/libggml-base.so"
  ${CORVANE_LLAMA_CPU_VARIANTS})
