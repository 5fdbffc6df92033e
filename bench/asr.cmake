# Speech layer: detector real-time factor and the ensemble's own overhead.
corvane_bench(asr_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/asr_bench.cpp DEPS voice_asr)
add_dependencies(asr_bench scripted_crispasr)
target_compile_definitions(asr_bench PRIVATE
  CORVANE_BENCH_DEPS_DIR="${CORVANE_DEPS_DIR}"
  SCRIPTED_CRISPASR="$<TARGET_FILE:scripted_crispasr>")
