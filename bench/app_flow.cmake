# The application's own share of a dictation (key release to delivered text, headless, the
# core answering at once), the main thread's steps beside a held core and beside a focused program
# that does not answer, the installed application's start to its status menu on D-Bus, and its
# quit after use.
if(TARGET corvane_app_linux AND TARGET corvane_app_entry_fixture)
  pkg_check_modules(BENCH_APP_FLOW REQUIRED IMPORTED_TARGET gio-2.0 gtk+-3.0 x11 xtst)
  corvane_bench(app_flow_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/app_flow_bench.cpp
    DEPS corvane_app_headless corvane_app_linux PkgConfig::BENCH_APP_FLOW)
  target_include_directories(app_flow_bench PRIVATE ${CMAKE_SOURCE_DIR}/src/app/tests/linux
    ${CMAKE_SOURCE_DIR}/src/app/tests/delegate)
  target_compile_definitions(app_flow_bench PRIVATE
    CORVANE_MENUBAR_DIR="${CMAKE_SOURCE_DIR}/src/app/resources/menubar")
  target_compile_definitions(app_flow_bench PRIVATE
    CORVANE_ENTRY_FIXTURE="$<TARGET_FILE:corvane_app_entry_fixture>")
  add_dependencies(app_flow_bench CorvaneApp corvane_app_entry_fixture)
  # The demonstration models' language model, for the quit after use.
  corvane_fixtures(app_flow_bench CORVANE_TINY_MODEL)
  # The meetings folder that stops answering: the lock fixture's gate.
  if(TARGET lock_fs)
    target_include_directories(app_flow_bench PRIVATE ${CMAKE_SOURCE_DIR}/src/app/tests)
    add_dependencies(app_flow_bench lock_fs)
    target_compile_definitions(app_flow_bench PRIVATE LOCK_FS="$<TARGET_FILE:lock_fs>")
  endif()
endif()
