# Needs a display: run inside scripts/desktop-session.sh.
if(TARGET corvane_app_linux AND TARGET corvane_core)
  pkg_check_modules(BENCH_WORKBENCH_X REQUIRED IMPORTED_TARGET x11 xtst)
  corvane_bench(workbench_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/workbench_bench.cpp
    DEPS corvane_app_linux corvane_core PkgConfig::APP_WEB PkgConfig::BENCH_WORKBENCH_X)
  target_include_directories(workbench_bench PRIVATE ${CMAKE_SOURCE_DIR}/src/app/tests/linux)
  # The demonstration models' recogniser library and worker, for the tray after an import.
  corvane_fixtures(workbench_bench CORVANE_CRISPASR_LIBRARY CORVANE_WORKER_PROGRAM CORVANE_TINY_MODEL)
endif()
