if(TARGET voice_guards)
  corvane_bench(hotwords_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/hotwords_bench.cpp DEPS voice_guards)
endif()
