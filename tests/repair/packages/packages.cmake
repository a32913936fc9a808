# tests of the installed packages' check and reinstall
# The readers against gzip, sha256sum and bsdtar (libarchive-tools).
loadmend_test(test_package_db SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_package_db.cpp
  LIBS loadmend_repair LABELS "unit" TIMEOUT 120)
