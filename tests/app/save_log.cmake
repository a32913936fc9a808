# tests of save_log
# The cases that write files need root (for chown and a private mount
# namespace) and skip themselves without it.
loadmend_test(test_save_log GUI SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_save_log.cpp
  LIBS loadmend_app LABELS "unit;gui;root" TIMEOUT 180)
# GTK, fontconfig and pango keep their start-up allocations to the end.
set_tests_properties(test_save_log PROPERTIES ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0")
