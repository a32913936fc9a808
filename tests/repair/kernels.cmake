# tests of kernels
# The script cases need bsdtar (libarchive-tools); the stage and the
# live-system fallback run in a private mount namespace and need root.
loadmend_test(test_kernels SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_kernels.cpp
  LIBS loadmend_repair LABELS "unit" TIMEOUT 120)
loadmend_test(test_kernels_stage SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_kernels_stage.cpp
  LIBS loadmend_repair LABELS "unit;root" TIMEOUT 120)
# The real pacman on targets it made from makepkg-built packages; needs root,
# pacman-package-manager, makepkg, gnupg, fakeroot and busybox-static.
loadmend_test(test_kernels_pacman SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_kernels_pacman.cpp
  LIBS loadmend_repair LABELS "unit;root" TIMEOUT 300)
