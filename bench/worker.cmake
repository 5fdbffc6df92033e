# Worker generation through its pipes against a bare llama.cpp decode loop, and the health round trip.
if(TARGET corvane-llm-worker)
  corvane_bench(worker_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/worker_bench.cpp ${CMAKE_SOURCE_DIR}/src/worker/tests/worker_process.cpp
    DEPS corvane_worker llama)
  target_include_directories(worker_bench PRIVATE ${CMAKE_SOURCE_DIR}/src/worker/tests)
  corvane_fixtures(worker_bench CORVANE_WORKER_PROGRAM CORVANE_TINY_MODEL)
endif()
