# Global key event to the hotkey manager's callback, and delivery of a Chinese text into a GTK
# entry by accessibility and by paste (real X11/AT-SPI; each benchmark skips without a display).
if(TARGET corvane_app_linux AND TARGET corvane_app_entry_fixture)
  pkg_check_modules(BENCH_APP_INPUT REQUIRED IMPORTED_TARGET gtk+-3.0 x11 xtst)
  corvane_bench(app_input_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/app_input_bench.cpp
    DEPS corvane_app_linux PkgConfig::BENCH_APP_INPUT)
  target_include_directories(app_input_bench PRIVATE ${CMAKE_SOURCE_DIR}/src/app/tests/linux)
  target_compile_definitions(app_input_bench PRIVATE
    CORVANE_ENTRY_FIXTURE="$<TARGET_FILE:corvane_app_entry_fixture>")
  add_dependencies(app_input_bench corvane_app_entry_fixture)
endif()
