# The application's own share of a dictation (key release to delivered text, headless, the
# core answering at once) and the installed application's start to its status menu on D-Bus.
if(TARGET corvane_app_linux)
  pkg_check_modules(BENCH_APP_FLOW REQUIRED IMPORTED_TARGET gio-2.0)
  corvane_bench(app_flow_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/app_flow_bench.cpp
    DEPS corvane_app_headless PkgConfig::BENCH_APP_FLOW)
  target_include_directories(app_flow_bench PRIVATE ${CMAKE_SOURCE_DIR}/src/app/tests/linux
    ${CMAKE_SOURCE_DIR}/src/app/tests/delegate)
  target_compile_definitions(app_flow_bench PRIVATE
    CORVANE_MENUBAR_DIR="${CMAKE_SOURCE_DIR}/src/app/resources/menubar")
  add_dependencies(app_flow_bench CorvaneApp)
  # The meetings folder that stops answering: the lock fixture's gate.
  if(TARGET lock_fs)
    target_include_directories(app_flow_bench PRIVATE ${CMAKE_SOURCE_DIR}/src/app/tests)
    add_dependencies(app_flow_bench lock_fs)
    target_compile_definitions(app_flow_bench PRIVATE LOCK_FS="$<TARGET_FILE:lock_fs>")
  endif()
endif()
