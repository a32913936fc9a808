# tests of bootloader
# The whole-stage runs in a private mount namespace need root and skip
# themselves otherwise; the rest runs anywhere.
loadmend_test(test_bootloader SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_bootloader.cpp
  LIBS loadmend_repair LABELS "unit;root" TIMEOUT 120)
