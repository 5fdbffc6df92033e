if(TARGET corvane_audio_tap)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(SOXR REQUIRED IMPORTED_TARGET soxr)
  corvane_bench(audio_tap_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/audio_tap_bench.cpp
    DEPS corvane_audio_tap PkgConfig::SOXR)
  target_compile_definitions(audio_tap_bench PRIVATE CORVANE_BENCH_TAP_PROGRAM="$<TARGET_FILE:corvane-audio-tap>")
  add_dependencies(audio_tap_bench corvane-audio-tap)
endif()
