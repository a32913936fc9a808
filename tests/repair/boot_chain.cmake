# tests of boot_chain
# Pure reads of files and buffers; the real images (a kernel, GRUB's
# boot.img and EFI program, archives made by cpio and the compressors) skip
# themselves when their package is missing.
loadmend_test(test_boot_chain SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_boot_chain.cpp
  LIBS loadmend_repair LABELS "unit" TIMEOUT 120)
# The whole check on small trees; needs root for its private namespace.
loadmend_test(test_verify SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_verify.cpp
  LIBS loadmend_repair LABELS "unit;root" TIMEOUT 120)
