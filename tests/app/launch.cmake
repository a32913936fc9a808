# tests of launch
# The cases that run a repair need root for a private mount namespace and
# skip themselves without it.
loadmend_test(test_launch GUI SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_launch.cpp
  LIBS loadmend_app LABELS "unit;gui;root" TIMEOUT 180)
# GTK, fontconfig and pango keep their start-up allocations to the end.
set_tests_properties(test_launch PROPERTIES ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0")
# The unlock dialog and the worker's hand-off to it.
loadmend_test(test_unlock_dialog GUI SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_unlock_dialog.cpp
  LIBS loadmend_app LABELS "unit;gui;threads" TIMEOUT 60)
set_tests_properties(test_unlock_dialog PROPERTIES ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0")
