# tests of kernels
# The script cases need bsdtar (libarchive-tools); the stage and the
# live-system fallback run in a private mount namespace and need root.
loadmend_test(test_kernels SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_kernels.cpp
  LIBS loadmend_repair LABELS "unit" TIMEOUT 120)
