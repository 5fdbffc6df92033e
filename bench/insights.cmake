if(TARGET voice_insights)
  corvane_bench(insights_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/insights_bench.cpp DEPS voice_insights fmt::fmt)
endif()
