# tests of the boot chain's image checks
# Images made by the real cpio and compressors; unified kernel images put
# together with objcopy from systemd-boot-efi's stub around a real kernel.
# Each case skips itself when a program or file it needs is missing.
loadmend_test(test_initramfs_image SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/verify/test_initramfs_image.cpp
  LIBS loadmend_repair LABELS "unit" TIMEOUT 300)
loadmend_test(test_uki SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/verify/test_uki.cpp
  LIBS loadmend_repair LABELS "unit" TIMEOUT 300)
loadmend_test(test_root_argument SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/verify/test_root_argument.cpp
  LIBS loadmend_repair LABELS "unit" TIMEOUT 60)
