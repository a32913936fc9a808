# tests of log
# GUI, and also under ASan ("unit") and TSan ("threads"): the floods and the
# cross-thread order are where leaks and races would show.
loadmend_test(test_log GUI SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_log.cpp
  LIBS loadmend_app loadmend_exec LABELS "gui;unit;threads" TIMEOUT 600)
