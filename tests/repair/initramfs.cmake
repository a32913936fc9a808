# tests of initramfs
# The chroot cases need root, or user namespaces, and skip themselves otherwise.
loadmend_test(test_initramfs SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_initramfs.cpp
  LIBS loadmend_repair LABELS "unit;root" TIMEOUT 120)
