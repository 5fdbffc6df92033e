# Worker generation through its pipes against a bare llama.cpp decode loop, and the health round trip.
if(TARGET corvane-llm-worker)
  corvane_bench(worker_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/worker_bench.cpp ${CMAKE_SOURCE_DIR}/src/worker/tests/worker_process.cpp
    DEPS corvane_worker llama)
  target_include_directories(worker_bench PRIVATE ${CMAKE_SOURCE_DIR}/src/worker/tests)
  target_compile_definitions(worker_bench PRIVATE
    CORVANE_TEST_WORKER="$<TARGET_FILE:corvane-llm-worker>" CORVANE_TEST_TINY_MODEL="${CORVANE_TINY_MODEL}")
  add_dependencies(worker_bench corvane-llm-worker tiny_test_model)
endif()
