if(TARGET voice_model_sync_testing)
  corvane_bench(download_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/download_bench.cpp
    DEPS voice_model_sync voice_model_sync_testing)
endif()
