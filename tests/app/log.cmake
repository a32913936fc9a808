# tests of log
# GUI, and also under ASan ("unit") and TSan ("threads"): the floods and the
# cross-thread order are where leaks and races would show. The suppression
# files name only the toolkit's font libraries; see their comments.
loadmend_test(test_log GUI SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_log.cpp
  LIBS loadmend_app loadmend_exec LABELS "gui;unit;threads" TIMEOUT 600)
set_property(TEST test_log PROPERTY ENVIRONMENT_MODIFICATION
  "LSAN_OPTIONS=string_append::suppressions=${CMAKE_CURRENT_SOURCE_DIR}/lsan.supp"
  "TSAN_OPTIONS=string_append::suppressions=${CMAKE_CURRENT_SOURCE_DIR}/tsan.supp")
