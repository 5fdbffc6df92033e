# The meeting road's own cost: bleed gate, segmentation, diarization with the test models,
# sorting, chunking, analysis and save, with a recogniser and a worker that answer at once; and
# the page's reads beside a meeting whose model is slow.
if(TARGET corvane_core_ffi AND TARGET scripted_worker AND TARGET diarization_test_models)
  corvane_bench(meeting_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/meeting_bench.cpp DEPS corvane_core corvane_core_ffi)
  corvane_fixtures(meeting_bench CORVANE_SCRIPTED_CRISPASR CORVANE_SCRIPTED_WORKER)
  add_dependencies(meeting_bench diarization_test_models)
  target_compile_definitions(meeting_bench PRIVATE DIARIZATION_TEST_MODELS="${DIARIZATION_TEST_MODELS}")
endif()
