if(TARGET voice_storage)
  corvane_bench(hotwords_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/hotwords_bench.cpp DEPS voice_guards voice_storage)
endif()
