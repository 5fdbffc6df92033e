if(TARGET voice_guards)
  corvane_bench(guards_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/guards_bench.cpp DEPS voice_guards)
endif()
