# Speech layer: detector real-time factor and the ensemble's own overhead.
corvane_bench(asr_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/asr_bench.cpp DEPS voice_asr)
corvane_fixtures(asr_bench CORVANE_SCRIPTED_CRISPASR)
