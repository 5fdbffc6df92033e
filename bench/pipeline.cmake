# The dictation road's own cost, and the worker client's health round trip.
if(TARGET corvane_core_ffi AND TARGET scripted_worker)
  corvane_bench(pipeline_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/pipeline_bench.cpp DEPS corvane_core_ffi corvane_testing)
  add_dependencies(pipeline_bench scripted_crispasr scripted_worker)
  target_compile_definitions(pipeline_bench PRIVATE
    CORVANE_BENCH_DEPS_DIR="${CORVANE_DEPS_DIR}"
    SCRIPTED_CRISPASR="$<TARGET_FILE:scripted_crispasr>"
    SCRIPTED_WORKER="$<TARGET_FILE:scripted_worker>"
    REAL_WORKER="${CMAKE_BINARY_DIR}/src/worker/corvane-llm-worker"
    TINY_MODEL="${CMAKE_BINARY_DIR}/test-models/tiny-qwen2.gguf")
endif()
