if(TARGET corvane_app_linux)
  corvane_bench(app_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/app_bench.cpp DEPS corvane_app_linux)
endif()
