# tests of detect
# The decision is a table; the probe reads small trees at the mount root in
# a private mount namespace, which needs root.
loadmend_test(test_detect SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_detect.cpp
  LIBS loadmend_repair LABELS "unit;root" TIMEOUT 60)
