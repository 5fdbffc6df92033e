# The dictation road's own cost, and the worker client's health round trip.
if(TARGET corvane_core_ffi AND TARGET scripted_worker)
  corvane_bench(pipeline_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/pipeline_bench.cpp DEPS corvane_core_ffi)
  corvane_fixtures(pipeline_bench CORVANE_SCRIPTED_CRISPASR CORVANE_SCRIPTED_WORKER CORVANE_WORKER_PROGRAM
    CORVANE_TINY_MODEL)
endif()
