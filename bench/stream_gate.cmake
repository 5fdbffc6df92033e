if(TARGET voice_guards)
  corvane_bench(stream_gate_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/stream_gate_bench.cpp DEPS voice_guards)
endif()
