# tests of initramfs
# The chroot cases need root, or user namespaces, and skip themselves otherwise.
# The dracut and kernel-install cases with the real programs (dracut-core,
# systemd) run in a target made of the live /usr under an overlay: root.
loadmend_test(test_initramfs SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_initramfs.cpp
  LIBS loadmend_repair LABELS "unit;root" TIMEOUT 120)
