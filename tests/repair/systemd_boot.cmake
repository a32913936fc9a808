# tests of systemd_boot
# Loader entries are parsed from text; the stages run on trees at the mount
# root in a private mount namespace (root). The install cases run the real
# bootctl (systemd-boot) inside a target made of the live system's /usr
# through an overlay, and skip without it.
loadmend_test(test_systemd_boot SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_systemd_boot.cpp
  LIBS loadmend_repair LABELS "unit;root" TIMEOUT 180)
