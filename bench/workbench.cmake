# Needs a display: run inside scripts/desktop-session.sh.
if(TARGET corvane_app_linux AND TARGET corvane_core)
  corvane_bench(workbench_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/workbench_bench.cpp
    DEPS corvane_app_linux corvane_core PkgConfig::APP_WEB)
  target_include_directories(workbench_bench PRIVATE ${CMAKE_SOURCE_DIR}/src/app/tests/linux)
endif()
