# tests of the installed packages' check and reinstall
# The readers against gzip, sha256sum and bsdtar (libarchive-tools).
loadmend_test(test_package_db SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_package_db.cpp
  LIBS loadmend_repair LABELS "unit" TIMEOUT 120)
# The real pacman on targets it made from makepkg-built packages; needs root,
# pacman-package-manager, makepkg, gnupg, fakeroot and busybox-static.
loadmend_test(test_packages_pacman SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_packages_pacman.cpp
  LIBS loadmend_repair LABELS "unit;root" TIMEOUT 300)
# The integrity check on targets written as pacman writes them, with bsdtar's
# mtrees; what the reinstall reads of pacman's output and hands to it.
loadmend_test(test_package_check SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_package_check.cpp
  LIBS loadmend_repair LABELS "unit" TIMEOUT 120)
