if(TARGET corvane_core_ffi)
  corvane_bench(records_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/records_bench.cpp DEPS corvane_core_ffi)
endif()
