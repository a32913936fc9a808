# tests of the Check button; the cases that run a worker need root for a
# private mount namespace and skip themselves without it.
loadmend_test(test_check_button GUI SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_check_button.cpp
  LIBS loadmend_app LABELS "unit;gui;root" TIMEOUT 180)
set_tests_properties(test_check_button PROPERTIES ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0")
