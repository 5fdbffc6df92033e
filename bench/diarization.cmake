# Meeting analysis: clustering growth, bleed gate real-time multiple, and a 10-minute diarization
# on the tiny test models split into toolkit time and ours.
corvane_bench(diarization_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/diarization_bench.cpp
  DEPS voice_diarization)
add_dependencies(diarization_bench diarization_test_models)
target_compile_definitions(diarization_bench PRIVATE DIARIZATION_TEST_MODELS="${DIARIZATION_TEST_MODELS}")
