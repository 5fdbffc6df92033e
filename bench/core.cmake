if(TARGET corvane_core)
  corvane_bench(core_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/core_bench.cpp DEPS corvane_core corvane_core_ffi)
endif()
