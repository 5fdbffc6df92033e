# A long meeting's two tracks through the captures and the track writer, in simulated time.
corvane_bench(capture_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/capture_bench.cpp DEPS corvane_app_headless)
